/*
 * Covers the path of a release from manifest text to a switched installation. The first tests are
 * pure: version order, reading a manifest and its rollback entry, and the text form of a
 * publication time. The Install tests build a small tree in a temporary directory, with version
 * directories and a "current" link, and install beside the running version. One of them runs the
 * real helper script, which waits for a process to exit before it moves the link and starts the
 * new program.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/platform/fs.hpp"
#include "core/update/install.hpp"
#include "core/update/release.hpp"
#include "testing/temp_env.hpp"

namespace hub::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

TEST(Versions, SemverOrder) {
  // Positive means that `a` is newer. Numbers compare as numbers, so 0.1.9 comes before 0.1.10 and
  // alpha.2 before alpha.10; a pre-release comes before its release, and build data after "+" is
  // ignored. Text that is not a full semantic version has no order at all: a missing part, a
  // leading zero, a "v" in front or an empty pre-release.
  const struct {
    const char *a, *b;
    std::optional<int> order;
  } cases[] = {
      {"0.1.15", "0.1.14", 1},
      {"0.1.14", "0.1.14", 0},
      {"0.1.9", "0.1.10", -1},
      {"1.0.0", "0.99.99", 1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-beta", "1.0.0-alpha.9", 1},
      {"1.0.0+b1", "1.0.0+b2", 0},
      {"1.0", "1.0.0", std::nullopt},
      {"01.0.0", "1.0.0", std::nullopt},
      {"v1.0.0", "1.0.0", std::nullopt},
      {"1.0.0-", "1.0.0", std::nullopt},
      {"", "1.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
}

TEST(Manifest, NewerReleaseForOurPlatform) {
  // Two platforms with different addresses, so picking the wrong entry would show in the url and
  // signature below.
  const std::string m =
      R"({"version":"0.1.15","notes":"n","pub_date":"2025-11-20T14:05:09.250+08:00",
    "platforms":{"linux-x86_64":{"url":"https://h/b.tar.gz","signature":"c2ln"},
                 "windows-x86_64":{"url":"https://h/b.msi","signature":"x"}}})";
  auto r = release_from_manifest(m, "0.1.14");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->version, "0.1.15");
  EXPECT_EQ((*r)->notes, "n");
  EXPECT_EQ((*r)->url, "https://h/b.tar.gz");
  EXPECT_EQ((*r)->signature, "c2ln");
  ASSERT_TRUE((*r)->pub_date);
  // The fraction loses its trailing zero (.250 becomes .25), the offset gains seconds, and the
  // time stays at +08:00 instead of moving to UTC.
  EXPECT_EQ(publication_text(*(*r)->pub_date), "2025-11-20 14:05:09.25 +08:00:00");

  // A release that is not newer is a successful answer with nothing in it, not an error.
  auto same = release_from_manifest(m, "0.1.15");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  auto older = release_from_manifest(m, "0.2.0");
  ASSERT_TRUE(older);
  EXPECT_FALSE(*older);
}

TEST(Manifest, Faults) {
  // The version must be a string, so the number 15 counts as missing, while "latest" is present
  // but not valid. An entry with a url and no signature is treated as no bundle at all, so an
  // unsigned release cannot be offered.
  const struct {
    const char* manifest;
    const char* error;
  } cases[] = {
      {"<html>", "the release manifest is not a JSON object"},
      {"[]", "the release manifest is not a JSON object"},
      {R"({"notes":"x"})", "the release manifest has no version"},
      {R"({"version":15})", "the release manifest has no version"},
      {R"({"version":"latest"})", "the release manifest's version is not valid"},
      {R"({"version":"0.1.15","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "the release manifest has no bundle for linux-x86_64"},
      {R"({"version":"0.1.15","platforms":{"linux-x86_64":{"url":"u"}}})",
       "the release manifest has no bundle for linux-x86_64"},
      {R"({"version":"0.1.15","pub_date":"yesterday",
           "platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
       "the release manifest's pub_date is not valid"},
  };
  for (const auto& c : cases) {
    auto r = release_from_manifest(c.manifest, "0.1.14");
    ASSERT_FALSE(r) << c.manifest;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Manifest, PublicationTimeKeepsItsOffset) {
  // The hour is not padded (8, not 08), and a whole second still shows one decimal, ".0". The
  // second case keeps all nine digits of a nanosecond.
  EXPECT_EQ(publication_text(*base::parse_rfc3339("2025-03-01T08:30:00Z")),
            "2025-03-01 8:30:00.0 +00:00:00");
  EXPECT_EQ(publication_text(*base::parse_rfc3339("2025-03-01T00:00:00.000000001-05:30")),
            "2025-03-01 0:00:00.000000001 -05:30:00");
}

TEST(Manifest, RollbackEntryNeedsVersionAndItsOwnPlatformUrl) {
  // A rollback entry may lack its signature, unlike a release. The url has to stand under the
  // entry's own platform: neither one directly in "rollback" nor the platforms of the main release
  // take its place, and a version given as a number voids the entry.
  const struct {
    const char* manifest;
    std::optional<std::string> version, url, signature;
  } cases[] = {
      {R"({"rollback":{"version":"0.1.13","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}}})",
       "0.1.13", "u", "s"},
      {R"({"rollback":{"version":"0.1.13","platforms":{"linux-x86_64":{"url":"u"}}}})", "0.1.13",
       "u", std::nullopt},
      {R"({"rollback":{"version":"0.1.13","url":"u"}})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"rollback":{"version":13,"platforms":{"linux-x86_64":{"url":"u"}}}})", std::nullopt,
       std::nullopt, std::nullopt},
      {R"({"platforms":{"linux-x86_64":{"url":"u"}},"version":"0.1.13"})", std::nullopt,
       std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = rollback_from_manifest(c.manifest);
    EXPECT_EQ(r.has_value(), c.version.has_value()) << c.manifest;
    if (r) {
      EXPECT_EQ(r->version, c.version);
      EXPECT_EQ(r->url, c.url);
      EXPECT_EQ(r->signature, c.signature);
    }
  }
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "versions" / "0.1.14");
    // An older version that is not running, here to see whether an install clears it away.
    fs::create_directories(root_ / "versions" / "0.1.13");
    std::ofstream(root_ / "versions" / "0.1.14" / "ternvale-hub") << "old";
    // The link's target is relative to root_, and the tests below compare this very text, so a
    // link rewritten with an absolute path would fail them.
    fs::create_directory_symlink("versions/0.1.14", root_ / "current");
  }
  testing::TempDir dir_;
  fs::path root_ = dir_.path() / "root";
};

TEST_F(Install, LayoutFromTheProgramPath) {
  auto layout = find_install_layout(root_ / "current" / "ternvale-hub");
  ASSERT_TRUE(layout) << layout.error();
  // The layout reports the resolved path, and the temporary directory may itself be reached
  // through a link, so the expected path is resolved too.
  EXPECT_EQ(layout->root, fs::canonical(root_));
  EXPECT_EQ(layout->running_version, "0.1.14");

  // The program may also be named by its real path, as long as "current" leads to the same
  // version.
  EXPECT_TRUE(find_install_layout(root_ / "versions" / "0.1.14" / "ternvale-hub"));
  const auto elsewhere = find_install_layout(dir_.path() / "ternvale-hub");
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.error().find("is not installed as <root>/versions/<version>/ternvale-hub"),
            std::string::npos);
  EXPECT_FALSE(find_install_layout(root_ / "versions" / "0.1.13" / "ternvale-hub"))
      << "current points elsewhere";
}

TEST_F(Install, HelperSwitchesCurrentAfterTheHubExitsAndStartsTheNewVersion) {
  const auto archives = dir_.path() / "archives";
  fs::create_directories(archives);
  // The script writes the sample archives, runnable.tar.gz among them. HUB_UPDATE_TEST_DIR must be
  // a string literal, since it is joined to its neighbours at compile time.
  ASSERT_EQ(
      std::system(("python3 '" HUB_UPDATE_TEST_DIR "/make_bundles.py' '" + archives.string() + "'")
                      .c_str()),
      0);
  const std::string bundle = platform::read_file(archives / "runnable.tar.gz").value_or("");
  // The child plays the running hub: it lives for 300 ms, and its pid is what the helper waits
  // for. An exited child keeps its pid until its parent collects it, which waitpid does further
  // down.
  const pid_t hub = ::fork();
  // The child leaves by _exit, so it neither runs the test program's cleanup nor flushes a second
  // copy of its buffered output.
  if (hub == 0) {
    ::usleep(300'000);
    ::_exit(0);
  }
  auto layout = find_install_layout(root_ / "current" / "ternvale-hub");
  ASSERT_TRUE(layout);
  const fs::path data = dir_.path() / "data";
  ASSERT_TRUE(install_beside(*layout, bundle, "0.1.15", {data}, hub));
  // install_beside has already removed the version that was neither running nor new, and kept the
  // running one, which the link still needs.
  EXPECT_FALSE(fs::exists(root_ / "versions" / "0.1.13"));
  EXPECT_TRUE(fs::exists(root_ / "versions" / "0.1.14" / "ternvale-hub"));
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/0.1.14") << "not before the hub exits";
  ::waitpid(hub, nullptr, 0);

  const fs::path started = root_ / "versions" / "0.1.15" / "started";
  // The helper works in a process of its own, so its result is polled for, up to 1000 times 10 ms,
  // about ten seconds.
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
  // The file can exist a moment before its text is written, hence the short extra wait before
  // reading it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(platform::read_file(started).value_or(""), "--minimized\n");
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/0.1.15");
  const std::string log = platform::read_file(data / "update.log").value_or("");
  EXPECT_NE(log.find(" install start\ninstaller exit code: 0\n"), std::string::npos) << log;
  // The helper script stays in the data directory after the run and must match the built-in text
  // byte for byte.
  EXPECT_EQ(platform::read_file(data / "update-helper.sh").value_or(""), update_helper_script());
}

TEST_F(Install, RefusedBundleKeepsTheRunningVersion) {
  auto layout = find_install_layout(root_ / "current" / "ternvale-hub");
  ASSERT_TRUE(layout);
  EXPECT_FALSE(install_beside(*layout, "garbage", "0.1.15", {dir_.path() / "data"}, 1));
  // Here the target is the version that is running. The refusal must not touch its directory,
  // which a cleanup after a failed unpack could otherwise remove.
  EXPECT_FALSE(install_beside(*layout, "garbage", "0.1.14", {dir_.path() / "data"}, 1));
  EXPECT_TRUE(fs::exists(root_ / "versions" / "0.1.14" / "ternvale-hub"));
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/0.1.14");
  // A refused bundle must leave no half-made version directory behind.
  EXPECT_FALSE(fs::exists(root_ / "versions" / "0.1.15"));
}

}  // namespace
}  // namespace hub::update
