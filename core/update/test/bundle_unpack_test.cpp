/*
 * Tests unpacking with archives that a Python script builds once for the suite: one good bundle
 * and a set of harmful or broken ones. Each test unpacks into its own temporary folder and then
 * checks what is on disk, since a refusal must also leave nothing behind.
 */
#include "core/update/bundle_unpack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/platform/fs.hpp"
#include "testing/temp_env.hpp"

namespace hub::update {
namespace {

namespace fs = std::filesystem;

class BundleUnpack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    archives_ = new testing::TempDir();
    const std::string cmd =
        "python3 '" HUB_UPDATE_TEST_DIR "/make_bundles.py' '" + archives_->path().string() + "'";
    // Stops the suite here if the script fails, since the tests have no archives without it.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { delete archives_; }
  static std::string archive(const std::string& name) {
    return platform::read_file(archives_->path() / (name + ".tar.gz")).value_or("");
  }
  // Counts direct children only, so a leftover work folder beside the version would show. The
  // iterator throws if versions_ does not exist.
  std::size_t entries() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(versions_)) {
      (void)e;
      ++n;
    }
    return n;
  }

  static testing::TempDir* archives_;
  testing::TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  fs::path versions_ = dir_.path() / "versions";
};
testing::TempDir* BundleUnpack::archives_ = nullptr;

TEST_F(BundleUnpack, AGoodBundleLandsUnderItsVersion) {
  // Plants an older folder of the same version, to prove that unpacking replaces it and does not
  // merge into it.
  fs::create_directories(versions_ / "0.1.15" / "stale");
  auto dir = unpack_bundle(archive("good"), versions_, "0.1.15");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, versions_ / "0.1.15");
  EXPECT_EQ(platform::read_file(*dir / "lib" / "libx.so").value_or(""), "lib");
  EXPECT_FALSE(fs::exists(*dir / "stale"));
  struct stat st {};
  ASSERT_EQ(::stat((*dir / "ternvale-hub").c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so exactly 0755 is
  // required.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "no set-id bit from the archive";
  EXPECT_EQ(entries(), 1u);
}

TEST_F(BundleUnpack, RefusedArchivesLeaveNothingBehind) {
  UnpackLimits small;
  small.max_total_bytes = 100'000;
  const struct {
    const char* name;
    std::string error;
  } cases[] = {
      {"dotdot", "the archive holds an unsafe name"},
      {"dotdot_inner", "the archive holds an unsafe name"},
      {"absolute", "the archive holds an unsafe name"},
      {"symlink", "the archive holds a link"},
      {"hardlink", "the archive holds a link"},
      {"device", "the archive holds something other than files"},
      {"fifo", "the archive holds something other than files"},
      {"wrong_version", "the bundle's VERSION is not the release's version"},
      {"no_version", "the bundle has no VERSION file"},
      {"oversize", "the archive unpacks to more than the allowed size"},
      {"not_gzip", ""},
      {"truncated", ""},
  };
  for (const auto& c : cases) {
    auto dir = unpack_bundle(archive(c.name), versions_, "0.1.15", small);
    ASSERT_FALSE(dir) << c.name;
    // An empty text means that the refusal matters but its wording is not fixed.
    if (!c.error.empty()) {
      EXPECT_EQ(dir.error(), c.error) << c.name;
    }
    EXPECT_EQ(entries(), 0u) << c.name;
    // This path lies beside versions_, where an entry that climbed out of it could land.
    EXPECT_FALSE(fs::exists(dir_.path() / "x")) << c.name;
  }
}

TEST_F(BundleUnpack, AVersionThatIsNoFolderNameIsRefused) {
  // As paths, the empty name and "." mean versions_ itself, ".." its parent and "a/b" a nested
  // folder; none names one direct child.
  for (const char* v : {"", "..", "a/b", "."}) {
    EXPECT_FALSE(unpack_bundle(archive("good"), versions_, v)) << v;
  }
}

}  // namespace
}  // namespace hub::update
