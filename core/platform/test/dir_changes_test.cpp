#include "core/platform/dir_changes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_env.hpp"

namespace hub::platform {
namespace {

namespace fs = std::filesystem;

struct Seen {
  std::optional<int> watch;
  std::string name;
  bool gone;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::vector<Seen> read_all(DirChanges& changes) {
  std::vector<Seen> out;
  changes.read([&](const DirChanges::Notice& n) {
    if (out.empty() || out.back() != Seen{n.watch, std::string(n.name), n.watch_gone}) {
      out.push_back({n.watch, std::string(n.name), n.watch_gone});
    }
  });
  return out;
}

TEST(DirChanges, NamesEachChangeOnceTheCallReturns) {
  auto changes = DirChanges::open();
  ASSERT_TRUE(changes);
  hub::testing::TempDir tmp;
  const fs::path d = tmp.path() / "d";
  fs::create_directory(d);
  const auto w = changes->watch(d);
  ASSERT_TRUE(w);
  EXPECT_EQ(changes->watch(d.string() + "/."), w) << "one watch for one directory";
  EXPECT_FALSE(changes->watch(tmp.path() / "missing"));
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_FALSE(changes->watch(tmp.path() / "file"));
  EXPECT_TRUE(read_all(*changes).empty());

  std::ofstream(d / "a") << "1";
  fs::rename(d / "a", d / "b");
  fs::resize_file(d / "b", 0);
  fs::remove(d / "b");
  const std::vector<Seen> names = {{w, "a", false}, {w, "b", false}};
  EXPECT_EQ(read_all(*changes), names);

  fs::remove_all(d);
  const auto gone = read_all(*changes);
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(gone.back(), (Seen{w, "", true}));
  EXPECT_TRUE(read_all(*changes).empty());
}

TEST(DirChanges, AnUnwatchedDirectoryTellsNothingMore) {
  auto changes = DirChanges::open();
  ASSERT_TRUE(changes);
  hub::testing::TempDir tmp;
  const auto w = changes->watch(tmp.path());
  ASSERT_TRUE(w);
  changes->unwatch(*w);
  (void)read_all(*changes);
  std::ofstream(tmp.path() / "a") << "1";
  EXPECT_TRUE(read_all(*changes).empty());
}

}  // namespace
}  // namespace hub::platform
