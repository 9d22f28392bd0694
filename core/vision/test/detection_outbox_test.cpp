/*
 * Checks the queue of detection events that is kept in memory and mirrored in a file: how its
 * lines are parsed, what a push writes, and which entry leaves when the queue is full. A push
 * stores its key frames first, then adds the entry to the list and rewrites outbox.jsonl from that
 * list, so the file may lag behind memory but catches up at a later push. Key frames lie in the
 * same directory and several entries may name the same one, so a file is deleted only when no
 * remaining entry names it.
 */
#include "core/vision/detection_outbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/platform/fs.hpp"
#include "core/rt/runtime.hpp"
#include "testing/file_size_limit.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"

namespace hub::vision {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The extra text lands just before the closing brace, so it must start with a comma. The id goes
// in unescaped, which lets a test put raw invalid bytes into a line.
std::string line(std::string_view entry_id, std::string_view extra = "") {
  return std::string(R"({"entry_id":")") + std::string(entry_id) +
         R"(","payload":{"event_id":"e"},"keyframe_file":null,"extra_keyframes":[],)" +
         R"("enqueued_at":"2024-05-01T08:15:30+00:00","attempts":0)" + std::string(extra) + "}";
}

// A file that is missing or cannot be read gives empty text, the same as an empty file.
std::string read(const fs::path& p) {
  auto text = platform::read_file(p);
  return text ? *text : std::string();
}

std::vector<std::string> ids(const std::vector<OutboxEntry>& list) {
  std::vector<std::string> out;
  for (const OutboxEntry& e : list) out.push_back(e.entry_id);
  return out;
}

// Goes through the parser, so a line it would skip is absent here; ids equal to the snapshot's
// show that the file is readable as well as complete.
std::vector<std::string> file_ids(const fs::path& dir) {
  return ids(parse_outbox_text(read(dir / "outbox.jsonl")));
}

OutboxEntry entry(std::string id, json payload, std::optional<std::string> keyframe = {}) {
  return {
      std::move(id), std::move(payload), std::move(keyframe), {}, "2024-05-01T08:15:30+00:00", 0};
}

class Outbox : public ::testing::Test {
 protected:
  std::expected<void, std::string> push(DetectionOutbox& box, json payload,
                                        std::optional<std::string> jpeg = {},
                                        std::vector<RoleFrame> extras = {}) {
    return runtime_.block_on(
        push_outbox_event(box, std::move(payload), std::move(jpeg), std::move(extras)));
  }
  std::vector<OutboxEntry> snapshot(DetectionOutbox& box) {
    return runtime_.block_on(outbox_snapshot(box));
  }

  // Declared before dir_, which is built from it, and destroyed after runtime_, so the runtime is
  // gone before the folder is.
  hub::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  rt::Runtime runtime_{1, 1};
};

TEST(ParseOutboxText, SkipsOnlyTheLinesThatAreDamaged) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> want;
  };
  // A bad record costs its own line and nothing else. A lone carriage return is no line break, so
  // the two records around it form one broken line and both are lost. A repeated member spoils a
  // line, while an unknown one or an absent keyframe_file does not. 4294967296 is 2^32, one more
  // than an unsigned 32-bit number holds.
  const Case cases[] = {
      {"line feeds", line("a") + "\n" + line("b") + "\n", {"a", "b"}},
      {"carriage returns", line("a") + "\r\n" + line("b") + "\r\n", {"a", "b"}},
      {"no final line feed", line("a") + "\n" + line("b"), {"a", "b"}},
      {"empty lines", "\n" + line("a") + "\n\r\n\n" + line("b") + "\n", {"a", "b"}},
      {"empty text", "", {}},
      {"invalid UTF-8 among good lines",
       line("a") + "\n" + line("b\xff") + "\n" + line("c") + "\n" + "\xc3(\n" + line("d"),
       {"a", "c", "d"}},
      {"a member given twice", line("a") + "\n" + line("b", R"(,"attempts":1)") + "\n", {"a"}},
      {"unknown member kept", line("a", R"(,"color":"red")") + "\n", {"a"}},
      {"keyframe_file missing",
       R"({"entry_id":"k","payload":1,"extra_keyframes":[],"enqueued_at":"t","attempts":2})",
       {"k"}},
      {"attempts missing",
       R"({"entry_id":"k","payload":1,"keyframe_file":null,"enqueued_at":"t"})"
       "\n" +
           line("b"),
       {"b"}},
      {"attempts beyond 32 bits",
       line("a") + "\n" + R"({"entry_id":"k","payload":1,"enqueued_at":"t","attempts":4294967296})",
       {"a"}},
      {"broken JSON", line("a") + "\n{\"entry_id\":\n" + line("b") + "\n", {"a", "b"}},
      {"a carriage return alone stays in the line", line("a") + "\r" + line("b") + "\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(parse_outbox_text(c.text)), c.want) << c.what;
  }
}

TEST(ParseOutboxText, SkipsEntriesWhoseKeyFramesLeaveTheDirectory) {
  struct Case {
    const char* keyframe_file;
    const char* extra_file;
    bool kept;
  };
  // A key frame must be one plain file name: empty text, "." or "..", a slash, a backslash or a
  // NUL is refused, and one bad extra frame costs the whole entry. The names are pasted into JSON,
  // so escapes are undone twice: four backslashes in the source arrive as one, and the escaped
  // u0000 becomes a NUL character.
  const Case cases[] = {
      {"kf-e.jpg", "kf-e-onset.jpg", true},
      {"../outside.jpg", "kf-e-onset.jpg", false},
      {"/etc/passwd", "kf-e-onset.jpg", false},
      {"..", "kf-e-onset.jpg", false},
      {"", "kf-e-onset.jpg", false},
      {"kf-e.jpg", "sub/kf.jpg", false},
      {"kf-e.jpg", "..\\\\kf.jpg", false},
      {"kf-e.jpg", ".", false},
      {"kf-e.jpg", "a\\u0000b", false},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"entry_id":"x","payload":{},"keyframe_file":")") +
                             c.keyframe_file + R"(","extra_keyframes":[{"role":"r","file":")" +
                             c.extra_file + R"("}],"enqueued_at":"t","attempts":0})";
    EXPECT_EQ(parse_outbox_text(text).size(), c.kept ? 1u : 0u)
        << c.keyframe_file << " " << c.extra_file;
  }
}

TEST_F(Outbox, ADamagedLineCostsOnlyItselfAtTheNextRewrite) {
  // The stream is a temporary, so the file is closed at the end of the statement, before it is
  // loaded.
  std::ofstream(dir_ / "outbox.jsonl", std::ios::binary)
      << line("a") << "\r\n"
      << line("b\xfe") << "\n"
      << line("c") << "\n"
      << line("d", R"(,"payload":2)");  // no final line feed, duplicate member
  auto box = load_outbox(dir_);
  EXPECT_EQ(ids(snapshot(*box)), (std::vector<std::string>{"a", "c"}));
  // Loading alone leaves the file as it was.
  EXPECT_NE(read(dir_ / "outbox.jsonl").find("\r\n"), std::string::npos);

  // The push rewrites the whole file from the list in memory, and that is when the damaged lines
  // and the carriage returns go.
  ASSERT_TRUE(push(*box, json{{"event_id", "n"}}));
  const std::vector<std::string> after = file_ids(dir_);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], "a");
  EXPECT_EQ(after[1], "c");
  EXPECT_TRUE(after[2].starts_with("n-"));
  EXPECT_EQ(read(dir_ / "outbox.jsonl").find('\r'), std::string::npos);
}

TEST_F(Outbox, AMissingFileIsAnEmptyQueue) {
  auto box = load_outbox(dir_ / "nothing-here");
  EXPECT_TRUE(snapshot(*box).empty());
  EXPECT_EQ(box->dir, dir_ / "nothing-here");
}

// The main picture is named after the event id, an extra one after the id and its role. The entry
// stores bare names, and the path helpers join them to the directory they are given.
TEST_F(Outbox, PushWritesKeyFramesAndOneLine) {
  auto box = load_outbox(dir_);
  ASSERT_TRUE(push(*box, json{{"event_id", "ev-1"}, {"note", "门已打开"}}, "JPEG-main",
                   {{"before", "JPEG-before"}, {"onset", "JPEG-onset"}}));
  EXPECT_EQ(read(dir_ / "kf-ev-1.jpg"), "JPEG-main");
  EXPECT_EQ(read(dir_ / "kf-ev-1-before.jpg"), "JPEG-before");
  EXPECT_EQ(read(dir_ / "kf-ev-1-onset.jpg"), "JPEG-onset");

  const std::vector<OutboxEntry> list = snapshot(*box);
  ASSERT_EQ(list.size(), 1u);
  const OutboxEntry& e = list[0];
  EXPECT_EQ(e.keyframe_file, "kf-ev-1.jpg");
  EXPECT_EQ(e.extra_keyframes, (std::vector<ExtraKeyframe>{{"before", "kf-ev-1-before.jpg"},
                                                           {"onset", "kf-ev-1-onset.jpg"}}));
  EXPECT_EQ(e.attempts, 0u);
  EXPECT_TRUE(e.enqueued_at.ends_with("+00:00"));
  EXPECT_EQ(read(dir_ / "outbox.jsonl"), serialize_outbox_entry(e) + "\n");
  EXPECT_NE(read(dir_ / "outbox.jsonl").find("门已打开"), std::string::npos);  // raw UTF-8

  EXPECT_EQ(outbox_keyframe_path(dir_, e), dir_ / "kf-ev-1.jpg");
  using RolePath = std::pair<std::string, fs::path>;
  EXPECT_EQ(outbox_extra_keyframe_paths(dir_, e),
            (std::vector<RolePath>{{"before", dir_ / "kf-ev-1-before.jpg"},
                                   {"onset", dir_ / "kf-ev-1-onset.jpg"}}));
}

// A payload without an event id, or one that is not an object, counts as unknown. The entry id
// still gets its own 36-character ending, but the picture's name does not, which is one way for
// several entries to name the same file.
TEST_F(Outbox, PushWithoutEventIdOrKeyFrames) {
  auto box = load_outbox(dir_);
  ASSERT_TRUE(push(*box, json{{"severity", "P2"}}));
  ASSERT_TRUE(push(*box, json::array({1, 2}), "J"));
  const std::vector<OutboxEntry> list = snapshot(*box);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].entry_id.starts_with("unknown-"));
  EXPECT_EQ(list[0].entry_id.size(), std::string("unknown-").size() + 36);
  EXPECT_NE(list[0].entry_id, list[1].entry_id);
  EXPECT_EQ(outbox_keyframe_path(dir_, list[0]), std::nullopt);
  EXPECT_EQ(list[1].keyframe_file, "kf-unknown.jpg");
  const std::string text = read(dir_ / "outbox.jsonl");
  EXPECT_NE(text.find(R"("keyframe_file":null,"extra_keyframes":[])"), std::string::npos);
}

TEST_F(Outbox, RefusesKeyFrameNamesThatLeaveTheDirectory) {
  struct Case {
    std::string event_id;
    bool main;
    std::string role;  // empty: no extra frame
  };
  // A good main picture with the role x/y must leave nothing behind either, so the names have to
  // be checked before the first file is written. The strings with a NUL give their length, because
  // a plain literal would end at the NUL.
  const Case cases[] = {
      {"../../escape", true, ""},
      {"a/b", true, ""},
      {"a\\b", true, ""},
      {std::string("a\0b", 3), true, ""},
      {"ok", false, "../../escape"},
      {"ok", true, "x/y"},
      {"ok", false, std::string("r\0", 2)},
  };
  auto box = load_outbox(dir_);
  for (const Case& c : cases) {
    std::vector<RoleFrame> extras;
    if (!c.role.empty()) extras.emplace_back(c.role, "J");
    auto r = push(*box, json{{"event_id", c.event_id}},
                  c.main ? std::optional<std::string>("J") : std::nullopt, extras);
    ASSERT_FALSE(r) << c.event_id << " " << c.role;
    EXPECT_TRUE(r.error().starts_with("关键帧落盘失败: ")) << r.error();
  }
  EXPECT_TRUE(snapshot(*box).empty());
  // Nothing written anywhere: not in the directory, not beside it.
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape.jpg"));
}

TEST_F(Outbox, AKeyFrameThatCannotBeWrittenQueuesNothing) {
  auto box = load_outbox(dir_);
  // A folder where a key frame goes: it cannot be replaced by a file.
  fs::create_directories(dir_ / "kf-e1.jpg" / "x");
  auto main = push(*box, json{{"event_id", "e1"}}, "J");
  ASSERT_FALSE(main);
  EXPECT_TRUE(main.error().starts_with("关键帧落盘失败: ")) << main.error();
  EXPECT_GT(main.error().size(), std::string("关键帧落盘失败: ").size());

  // The failure comes at the last of three pictures. The two written before it stay on disk, but
  // no entry is queued, so nothing refers to them.
  fs::create_directories(dir_ / "kf-e2-onset.jpg" / "x");
  auto extra = push(*box, json{{"event_id", "e2"}}, "M", {{"before", "B"}, {"onset", "O"}});
  ASSERT_FALSE(extra);
  EXPECT_TRUE(extra.error().starts_with("附加关键帧落盘失败: ")) << extra.error();
  EXPECT_EQ(read(dir_ / "kf-e2.jpg"), "M");
  EXPECT_EQ(read(dir_ / "kf-e2-before.jpg"), "B");

  EXPECT_TRUE(snapshot(*box).empty());
  EXPECT_FALSE(fs::exists(dir_ / "outbox.jsonl"));
}

TEST_F(Outbox, AFailedRewriteKeepsTheOldFileAndTheNextOneCatchesUp) {
  auto box = load_outbox(dir_);
  ASSERT_TRUE(push(*box, json{{"event_id", "first"}}));
  const std::string before = read(dir_ / "outbox.jsonl");
  {
    // The limit leaves room for the old file and 10 bytes more, less than a second record needs,
    // so the rewrite fails. The push still reports success because the entry is in memory, and the
    // old file stays whole until the third push writes all three.
    hub::testing::FileSizeLimit limit(before.size() + 10);
    ASSERT_TRUE(push(*box, json{{"event_id", "second"}}));  // the push itself succeeds
  }
  EXPECT_EQ(read(dir_ / "outbox.jsonl"), before);
  EXPECT_EQ(snapshot(*box).size(), 2u);
  ASSERT_TRUE(push(*box, json{{"event_id", "third"}}));
  EXPECT_EQ(file_ids(dir_), ids(snapshot(*box)));
  EXPECT_EQ(file_ids(dir_).size(), 3u);
}

TEST(DeleteUnreferencedKeyframes, KeepsFilesAnotherEntryNames) {
  hub::testing::TempDir tmp;
  for (const char* name : {"kf-a.jpg", "kf-a-onset.jpg", "kf-b.jpg"}) {
    std::ofstream(tmp.path() / name) << "J";
  }
  OutboxEntry gone = entry("a-1", json::object(), "kf-a.jpg");
  gone.extra_keyframes = {{"onset", "kf-a-onset.jpg"}};
  OutboxEntry other = entry("b-1", json::object(), "kf-b.jpg");
  OutboxEntry twin = entry("a-2", json::object());
  twin.extra_keyframes = {{"onset", "kf-a-onset.jpg"}};
  // And one that names something outside: never deleted.
  OutboxEntry odd = entry("o-1", json::object(), "../kf-b.jpg");

  // The second argument holds the entries that went, the third those that stay. A file goes only
  // if the former name it and none of the latter does: kf-a.jpg goes, while twin holds the onset
  // picture.
  delete_unreferenced_keyframes(tmp.path(), {gone, odd}, {other, twin});
  EXPECT_FALSE(fs::exists(tmp.path() / "kf-a.jpg"));
  EXPECT_TRUE(fs::exists(tmp.path() / "kf-a-onset.jpg"));
  EXPECT_TRUE(fs::exists(tmp.path() / "kf-b.jpg"));

  // With twin gone as well, nothing holds the onset picture any longer.
  delete_unreferenced_keyframes(tmp.path(), {twin}, {other});
  EXPECT_FALSE(fs::exists(tmp.path() / "kf-a-onset.jpg"));
}

// A full queue as 5,000 pushes leave it (written straight into the list: 5,000 real pushes
// rewrite the file 5,000 times); the 5,001st push must drop exactly one entry, by severity.
TEST_F(Outbox, TheCapDropsTheOldestEntryThatIsNotP1) {
  struct Case {
    const char* what;
    std::vector<const char*> first;  // severities of the oldest entries; the rest are "P2"
    bool all_p1;
    std::size_t dropped;  // index of the entry that goes
    const char* pushed;   // severity of the 5,001st
  };
  // The entry to drop is the oldest whose severity is not the text P1. With P1, P1, P1, P3 that is
  // index 3; a severity that is not text does not count as P1, so the last case loses index 1. If
  // all are P1, the oldest goes, which keeps the queue at its cap.
  const Case cases[] = {
      {"oldest P2", {"P2", "P1"}, false, 0, "P2"},
      {"every entry P1", {}, true, 0, "P1"},
      {"three P1 then P3", {"P1", "P1", "P1", "P3"}, false, 3, "P1"},
      {"severity not a string", {"P1", nullptr}, false, 1, "P2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own directory, so pictures left by one case cannot affect the file checks
    // of the next.
    hub::testing::TempDir tmp;
    auto severity = [&](std::size_t i) -> json {
      if (c.all_p1) return "P1";
      // A null in the table becomes the number 7, a severity that is not text.
      if (i < c.first.size()) return c.first[i] ? json(c.first[i]) : json(7);
      return "P2";
    };
    std::vector<OutboxEntry> full;
    for (std::size_t i = 0; i < kOutboxCap; ++i) {
      const std::string ev = "ev" + std::to_string(i);
      OutboxEntry e = entry(ev + "-" + std::to_string(i * 7),
                            json{{"event_id", ev}, {"severity", severity(i)}});
      // Key frames only where they matter: the entry that goes and its neighbour.
      if (i <= c.dropped + 1) {
        e.keyframe_file = "kf-" + ev + ".jpg";
        e.extra_keyframes = {{"onset", "kf-" + ev + "-onset.jpg"}};
        std::ofstream(tmp.path() / *e.keyframe_file) << "J";
        std::ofstream(tmp.path() / e.extra_keyframes[0].file) << "O";
      }
      full.push_back(std::move(e));
    }
    // The list is copied in, not moved, because full is needed below to work out the expected
    // order.
    DetectionOutbox box(tmp.path(), full);

    hub::testing::LogCapture log("vision_detect");
    ASSERT_TRUE(push(box, json{{"event_id", "last"}, {"severity", c.pushed}}));
    const std::vector<OutboxEntry> after = snapshot(box);
    ASSERT_EQ(after.size(), kOutboxCap);
    std::vector<std::string> want = ids(full);
    want.erase(want.begin() + static_cast<std::ptrdiff_t>(c.dropped));
    // The new entry's id gets a generated ending, so it is taken from the result. The comparison
    // then proves that the other entries kept their order and that file and memory agree.
    want.push_back(after.back().entry_id);
    EXPECT_EQ(ids(after), want);
    EXPECT_EQ(file_ids(tmp.path()), want);
    const std::string gone = std::to_string(c.dropped);
    EXPECT_FALSE(fs::exists(tmp.path() / ("kf-ev" + gone + ".jpg")));
    EXPECT_FALSE(fs::exists(tmp.path() / ("kf-ev" + gone + "-onset.jpg")));
    const std::string next = std::to_string(c.dropped + 1);
    EXPECT_TRUE(fs::exists(tmp.path() / ("kf-ev" + next + ".jpg")));
    EXPECT_EQ(log.lines_with("outbox 超上限"),
              std::vector<std::string>{"warning vision detect: outbox 超上限，丢弃最旧非 P1 事件 " +
                                       full[c.dropped].entry_id});
  }
}

TEST_F(Outbox, TheCapKeepsAKeyFrameThatALaterEntryOfTheEventShares) {
  std::vector<OutboxEntry> seeded;
  // The oldest entry and the P1 one after it are of one event and share both files.
  for (std::size_t i = 0; i < kOutboxCap; ++i) {
    // Entry 0 is the only seeded one that is not P1, so it is the one that goes, while entry 1
    // names the same two files. Deleting the files of s-0 without looking at the remaining entries
    // would leave s-1 without its pictures.
    const bool shared = i < 2;
    OutboxEntry e =
        entry("s-" + std::to_string(i),
              json{{"event_id", shared ? "dup" : "x"}, {"severity", i == 0 ? "P2" : "P1"}},
              shared ? std::optional<std::string>("kf-dup.jpg") : std::nullopt);
    if (shared) e.extra_keyframes = {{"onset", "kf-dup-onset.jpg"}};
    seeded.push_back(std::move(e));
  }
  std::ofstream(dir_ / "kf-dup.jpg") << "J";
  std::ofstream(dir_ / "kf-dup-onset.jpg") << "O";
  DetectionOutbox box(dir_, std::move(seeded));
  ASSERT_TRUE(push(box, json{{"event_id", "new"}}));
  const std::vector<OutboxEntry> after = snapshot(box);
  ASSERT_EQ(after.size(), kOutboxCap);
  EXPECT_EQ(after.front().entry_id, "s-1");
  EXPECT_EQ(read(dir_ / "kf-dup.jpg"), "J");
  EXPECT_EQ(read(dir_ / "kf-dup-onset.jpg"), "O");
}

}  // namespace
}  // namespace hub::vision
