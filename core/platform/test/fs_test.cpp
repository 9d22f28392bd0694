#include "core/platform/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "testing/temp_env.hpp"

namespace hub::platform {
namespace {

namespace fs = std::filesystem;

template <typename T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? "<no error>" : r.error();
}

class Files : public ::testing::Test {
 protected:
  hub::testing::TempDir tmp;
  fs::path at(const std::string& name) const { return tmp.path() / name; }

  void put(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
  }
  // Every name in the directory, so a stray temp file shows up.
  std::set<std::string> names(const fs::path& dir) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
};

TEST_F(Files, WriteAtomicCreatesAndReplacesWithTheGivenMode) {
  const fs::path f = at("config.toml");
  ASSERT_TRUE(write_file_atomic(f, "first").has_value());
  EXPECT_EQ(read_file(f).value_or(""), "first");
  EXPECT_EQ(mode_of(f), 0600u);

  const std::string binary("a\0b\xFF", 4);
  ASSERT_TRUE(write_file_atomic(f, binary, 0644).has_value());
  EXPECT_EQ(read_file(f).value_or(""), binary);
  EXPECT_EQ(mode_of(f), 0644u);

  ASSERT_TRUE(write_file_atomic(f, "").has_value());
  EXPECT_EQ(read_file(f).value_or("x"), "");
  EXPECT_EQ(mode_of(f), 0600u) << "the new file takes the mode given, not the old one";
  EXPECT_EQ(names(tmp.path()), std::set<std::string>{"config.toml"});
}

TEST_F(Files, WriteAtomicFailureLeavesTheOldStateAndNoTempFile) {
  fs::create_directory(at("target-dir"));
  put(at("target-dir") / "inside", "kept");
  put(at("plain-file"), "old content");
  struct Case {
    fs::path target;
    std::string error;
  };
  const Case cases[] = {
      {at("target-dir"), "Is a directory"},
      {at("plain-file") / "child", "Not a directory"},
      {at("missing-dir") / "child", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = write_file_atomic(c.target, "new content");
    ASSERT_FALSE(r.has_value()) << c.target;
    EXPECT_EQ(r.error(), c.error) << c.target;
  }
  EXPECT_EQ(read_file(at("target-dir") / "inside").value_or(""), "kept");
  EXPECT_EQ(read_file(at("plain-file")).value_or(""), "old content");
  EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"plain-file", "target-dir"}));
  EXPECT_EQ(names(at("target-dir")), std::set<std::string>{"inside"});
}

TEST_F(Files, ReadFile) {
  const std::string big(200 * 1024, 'z');  // more than one read buffer
  put(at("big"), big);
  put(at("empty"), "");
  fs::create_directory(at("dir"));
  EXPECT_EQ(read_file(at("big")).value_or(""), big);
  EXPECT_EQ(read_file(at("empty")).value_or("x"), "");
  EXPECT_EQ(error_of(read_file(at("missing"))), "No such file or directory");
  EXPECT_EQ(error_of(read_file(at("dir"))), "Is a directory");
}

TEST_F(Files, CreateExclusiveNeverReplaces) {
  const fs::path f = at("key");
  EXPECT_EQ(create_file_exclusive(f, "one"), true);
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(create_file_exclusive(f, "two"), false);
  EXPECT_EQ(read_file(f).value_or(""), "one");

  fs::create_symlink(at("nowhere"), at("dangling"));
  EXPECT_EQ(create_file_exclusive(at("dangling"), "x"), false);
  EXPECT_TRUE(fs::is_symlink(at("dangling")));
  EXPECT_FALSE(fs::exists(at("nowhere")));

  EXPECT_EQ(error_of(create_file_exclusive(at("missing") / "key", "x")),
            "No such file or directory");
  EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"dangling", "key"}));
}

TEST_F(Files, CreatePrivateDirectories) {
  const fs::path deep = at("a") / "b" / "c";
  ASSERT_TRUE(create_private_directories(deep).has_value());
  for (const fs::path& d : {at("a"), at("a") / "b", deep}) EXPECT_EQ(mode_of(d), 0700u) << d;
  EXPECT_TRUE(create_private_directories(deep).has_value()) << "existing is no error";

  fs::permissions(at("a"), fs::perms(0755));
  ASSERT_TRUE(create_private_directories(at("a") / "d").has_value());
  EXPECT_EQ(mode_of(at("a")), 0755u) << "existing directories keep their mode";

  put(at("file"), "x");
  EXPECT_EQ(error_of(create_private_directories(at("file"))), "Not a directory");
  EXPECT_EQ(error_of(create_private_directories(at("file") / "sub")), "Not a directory");
}

// Restores the working directory when it goes.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST_F(Files, IsExistingFileFollowsLinksToRegularFilesOnly) {
  put(at("file"), "x");
  fs::create_directory(at("dir"));
  fs::create_symlink(at("file"), at("to-file"));
  fs::create_symlink("file", at("to-file-relative"));
  fs::create_symlink(at("to-file"), at("to-link-to-file"));
  fs::create_symlink(at("dir"), at("to-dir"));
  fs::create_symlink(at("gone"), at("dangling"));
  fs::create_symlink(at("loop-b"), at("loop-a"));
  fs::create_symlink(at("loop-a"), at("loop-b"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);

  struct Case {
    fs::path path;
    bool expected;
  };
  const Case cases[] = {
      {at("file"), true},
      {at("to-file"), true},
      {at("to-file-relative"), true},
      {at("to-link-to-file"), true},
      {at("dir"), false},
      {at("to-dir"), false},
      {at("dangling"), false},
      {at("loop-a"), false},
      {at("missing"), false},
      {at("file") / "below-a-file", false},
      {at("fifo"), false},
      {"", false},
      {"/dev/null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_existing_file(c.path), c.expected) << c.path;
}

TEST_F(Files, IsExistingFileJudgesRelativePathsAgainstTheWorkingDirectory) {
  fs::create_directory(at("here"));
  put(at("here") / "ffmpeg", "x");
  ScopedCwd cwd(at("here"));
  EXPECT_TRUE(is_existing_file("ffmpeg"));
  EXPECT_TRUE(is_existing_file("./ffmpeg"));
  EXPECT_TRUE(is_existing_file("../here/ffmpeg"));
  EXPECT_FALSE(is_existing_file("."));
  EXPECT_FALSE(is_existing_file("here/ffmpeg"));
}

}  // namespace
}  // namespace hub::platform
