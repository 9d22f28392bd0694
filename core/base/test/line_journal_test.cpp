#include "core/base/line_journal.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <string>
#include <vector>

#include "core/platform/fs.hpp"
#include "testing/temp_env.hpp"

namespace hub::base {
namespace {

namespace fs = std::filesystem;

struct Item {
  std::uint64_t key = 0;
  std::string text;
  friend bool operator==(const Item&, const Item&) = default;
};

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Lines "<key> <text>"; anything else is skipped.
struct ItemCodec {
  using Entry = Item;
  using Key = std::uint64_t;
  using Marks = std::uint64_t;
  static constexpr std::string_view kFile = "q.txt";
  static constexpr std::string_view kDropFile = "q.txt.dropped";
  static constexpr std::string_view kCompanion = "";
  static constexpr std::size_t kCap = 4;
  static std::expected<std::string, std::string> read(const fs::path& p) {
    return platform::read_file(p).value_or("");
  }
  static std::vector<Item> parse(std::string_view text) {
    std::vector<Item> out;
    while (!text.empty()) {
      const std::size_t lf = text.find('\n');
      const std::string_view line = text.substr(0, lf);
      text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
      const std::size_t sp = line.find(' ');
      if (sp == std::string_view::npos) continue;
      if (auto key = number(line.substr(0, sp)))
        out.push_back({*key, std::string(line.substr(sp + 1))});
    }
    return out;
  }
  static std::string line(const Item& i) { return std::to_string(i.key) + " " + i.text + "\n"; }
  static std::uint64_t key(const Item& i) { return i.key; }
  static std::string drop_line(std::uint64_t k) { return std::to_string(k) + "\n"; }
  static std::optional<std::uint64_t> parse_drop(std::string_view s) { return number(s); }
  static void mark(std::uint64_t& m, const Item& i) { m = std::max(m, i.key); }
};

using Journal = LineJournal<ItemCodec>;

class LineJournalTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path main = tmp.path() / "q.txt";
  fs::path drops = tmp.path() / "q.txt.dropped";

  // What a process started now would make of the files.
  std::vector<Item> fresh_view() {
    Journal j(main, drops, ItemCodec::kCap);
    EXPECT_TRUE(j.sync());
    return j.entries();
  }
  std::string text(const fs::path& p) { return platform::read_file(p).value_or("<missing>"); }
  static std::vector<Item> items(std::initializer_list<std::uint64_t> keys) {
    std::vector<Item> out;
    for (std::uint64_t k : keys) out.push_back({k, "t" + std::to_string(k)});
    return out;
  }
  void push_all(Journal& j, std::initializer_list<std::uint64_t> keys) {
    for (const Item& i : items(keys)) ASSERT_TRUE(j.push(i));
  }
};

TEST_F(LineJournalTest, AppendsAndDropsUntilDeadLinesOutnumberLiveOnes) {
  Journal j(main, drops, ItemCodec::kCap);
  ASSERT_TRUE(j.sync());
  push_all(j, {1, 2, 3});
  EXPECT_EQ(text(main), "1 t1\n2 t2\n3 t3\n");

  // One of three goes: named in the drop file, the queue file keeps its line.
  ASSERT_EQ(j.remove({2}).value(), 1u);
  EXPECT_EQ(text(main), "1 t1\n2 t2\n3 t3\n");
  EXPECT_EQ(text(drops), "2\n");
  EXPECT_EQ(fresh_view(), items({1, 3}));

  // A second: two dead lines against one live one, the file is rewritten and the drops go.
  ASSERT_EQ(j.remove({1, 99}).value(), 1u);
  EXPECT_EQ(text(main), "3 t3\n");
  EXPECT_FALSE(fs::exists(drops));
  EXPECT_EQ(fresh_view(), items({3}));

  ASSERT_EQ(j.remove({3}).value(), 1u);
  EXPECT_EQ(text(main), "");
}

TEST_F(LineJournalTest, CapDropsTheOldestAndARestartSeesTheSameList) {
  Journal j(main, drops, ItemCodec::kCap);
  ASSERT_TRUE(j.sync());
  push_all(j, {1, 2, 3, 4});
  auto capped = j.push({5, "t5"});
  ASSERT_TRUE(capped);
  EXPECT_EQ(*capped, items({1}));
  EXPECT_EQ(j.entries(), items({2, 3, 4, 5}));
  EXPECT_EQ(fresh_view(), items({2, 3, 4, 5}));
}

TEST_F(LineJournalTest, WhatAnotherWriterLeftIsReadAgainAndRewrittenAtTheNextChange) {
  Journal j(main, drops, ItemCodec::kCap);
  ASSERT_TRUE(j.sync());
  push_all(j, {1, 2});
  ASSERT_TRUE(j.remove({1}));
  struct Case {
    const char* what;
    std::string main_text;
    std::optional<std::string> drop_text;
    std::vector<Item> seen;
  };
  const Case cases[] = {
      {"a foreign line", "7 t7\nnot an item\n8 t8\n", std::nullopt, items({7, 8})},
      {"a last line without its line feed", "7 t7\n8 t8", std::nullopt, items({7, 8})},
      // The unfinished drop names nothing: it could be glued to the next one.
      {"an unfinished drop", "7 t7\n8 t8\n", "7\n8", items({8})},
  };
  for (const Case& c : cases) {
    fs::remove(drops);
    std::ofstream(main, std::ios::binary | std::ios::trunc) << c.main_text;
    if (c.drop_text) std::ofstream(drops, std::ios::binary) << *c.drop_text;
    ASSERT_TRUE(j.sync()) << c.what;
    EXPECT_EQ(j.entries(), c.seen) << c.what;
    ASSERT_TRUE(j.push({9, "t9"})) << c.what;
    EXPECT_EQ(text(main), Journal::text_of(j.entries())) << c.what;
    EXPECT_FALSE(fs::exists(drops)) << c.what;
    EXPECT_EQ(fresh_view(), j.entries()) << c.what;
  }
}

TEST_F(LineJournalTest, CompactionRewritesOnlyAFileWithDeadLines) {
  Journal j(main, drops, ItemCodec::kCap);
  ASSERT_TRUE(j.sync());
  ASSERT_TRUE(j.compact());
  EXPECT_FALSE(fs::exists(main)) << "nothing queued, nothing written";
  push_all(j, {1, 2, 3});
  const auto tidy = file_stamp(main);
  ASSERT_TRUE(j.compact());
  EXPECT_EQ(file_stamp(main), tidy);
  ASSERT_TRUE(j.remove({2}));
  Journal restarted(main, drops, ItemCodec::kCap);
  ASSERT_TRUE(restarted.sync());
  ASSERT_TRUE(restarted.compact());
  EXPECT_EQ(text(main), "1 t1\n3 t3\n");
  EXPECT_FALSE(fs::exists(drops));
}

TEST_F(LineJournalTest, MarksCoverDroppedLinesUntilTheRewrite) {
  Journal j(main, drops, ItemCodec::kCap);
  ASSERT_TRUE(j.sync());
  push_all(j, {1, 2, 3});
  ASSERT_TRUE(j.remove({3}));
  Journal later(main, drops, ItemCodec::kCap);
  ASSERT_TRUE(later.sync());
  EXPECT_EQ(later.entries(), items({1, 2}));
  EXPECT_EQ(later.marks(), 3u);  // the dropped line still vouches for its key
}

TEST_F(LineJournalTest, AFailedDropUndoesNothingOnDiskAndTheListIsReadAgain) {
  Journal j(main, drops, ItemCodec::kCap);
  ASSERT_TRUE(j.sync());
  push_all(j, {1, 2, 3});
  fs::create_directories(drops);  // the drop file cannot be written
  auto r = j.remove({1});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().rename);
  fs::remove(drops);
  ASSERT_TRUE(j.sync());
  EXPECT_EQ(j.entries(), items({1, 2, 3}));
}

}  // namespace
}  // namespace hub::base
