/*
 * Fixes the text and the loading rules of the two JSON files that hold the update state and the
 * update settings. Each test works in a temporary home and goes through the same load and save
 * functions, sometimes after planting a file by hand. Missing keys take their defaults one by one,
 * while damage of any tested kind gives up the whole record. The last tests follow an update
 * through the state file: offered, recorded as pending, then confirmed.
 */
#include "core/update/update_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/platform/fs.hpp"
#include "testing/temp_env.hpp"

namespace hub::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The exact bytes of a default record: null for an unset optional, two spaces of indent, a fixed
// key order and no newline at the end. Adding, renaming or moving a field means changing this text
// too.
constexpr std::string_view kDefaultStateText =
    "{\n"
    "  \"pending_version\": null,\n"
    "  \"boot_attempts\": 0,\n"
    "  \"last_good_version\": null,\n"
    "  \"rolled_back_from\": null,\n"
    "  \"cached_rollback_version\": null,\n"
    "  \"cached_rollback_url\": null,\n"
    "  \"cached_rollback_signature\": null,\n"
    "  \"mac_backup_version\": null,\n"
    "  \"available_version\": null,\n"
    "  \"available_notes\": null,\n"
    "  \"available_published_at\": null,\n"
    "  \"dismissed_version\": null,\n"
    "  \"pending_from\": null,\n"
    "  \"pending_since\": null,\n"
    "  \"pending_auto\": false,\n"
    "  \"auto_updated_to\": null,\n"
    "  \"auto_updated_notes\": null\n"
    "}";

class UpdateFiles : public ::testing::Test {
 protected:
  // Goes around save_update_state so that tests can plant text it would not produce. Binary mode
  // keeps the bytes as given.
  void write_state(std::string_view text) {
    fs::create_directories(update_state_path().parent_path());
    std::ofstream(update_state_path(), std::ios::binary) << text;
  }
  std::string state_text() { return platform::read_file(update_state_path()).value_or("<none>"); }
  testing::TempHome home_;
};

TEST_F(UpdateFiles, GoldenBytesOfTheDefaultsAndOfAFullRecord) {
  EXPECT_EQ(update_state_text(UpdateState{}), kDefaultStateText);
  EXPECT_EQ(update_settings_text(UpdateSettings{}),
            "{\n  \"autoUpdate\": true,\n  \"fullAuto\": false\n}");

  UpdateState s;
  s.pending_version = "0.1.15";
  // The largest 32-bit count has to come out as plain digits. The notes below add a newline and
  // quotes, which are escaped, and Chinese text, which stays as it is.
  s.boot_attempts = 4294967295u;
  s.available_notes = "修复\n\"引号\"";
  s.pending_auto = true;
  const std::string text = update_state_text(s);
  EXPECT_NE(text.find("  \"pending_version\": \"0.1.15\",\n  \"boot_attempts\": 4294967295,\n"),
            std::string::npos);
  EXPECT_NE(text.find("  \"available_notes\": \"修复\\n\\\"引号\\\"\",\n"), std::string::npos);
  EXPECT_NE(text.find("  \"pending_auto\": true,\n"), std::string::npos);
  EXPECT_EQ(parse_update_state(text), s);
}

TEST_F(UpdateFiles, DamagedStateFilesLoadAsTheDefaultRecord) {
  // One bad value discards the whole record, even beside a good pending_version. The count must be
  // a whole number from 0 to 4294967295, so -1, 3.0 and 4294967296 are all refused. A repeated
  // key, text after the object, a missing brace, an array at the top, invalid UTF-8 and an empty
  // file are damage too.
  const char* damaged[] = {
      R"({"pending_version":"0.1.15","boot_attempts":-1})",
      R"({"pending_version":"0.1.15","boot_attempts":3.0})",
      R"({"pending_version":"0.1.15","boot_attempts":4294967296})",
      R"({"pending_version":"0.1.15","pending_auto":null})",
      R"({"pending_version":"0.1.15","pending_version":"0.1.16"})",
      R"({"pending_version":15})",
      R"({"pending_version":"0.1.15"} {})",
      R"({"pending_version":"0.1.15"} x)",
      R"({"pending_version":"0.1.15")",
      R"(["0.1.15"])",
      "{\"pending_version\":\"\xff\"}",
      "",
  };
  for (const char* text : damaged) {
    write_state(text);
    EXPECT_EQ(load_update_state(), UpdateState{}) << text;
    EXPECT_EQ(state_text(), text) << "the damaged file stays until the next save";
  }
}

TEST_F(UpdateFiles, PartialAndExtraKeysLoadAndTheNextSaveWritesEveryKey) {
  write_state("{}");
  EXPECT_EQ(load_update_state(), UpdateState{});

  // An unknown key, even a nested one, and trailing spaces are no damage. The key is not kept,
  // though, so the next save drops it.
  write_state(R"({"pending_version":"0.1.15","extra":[1,{"x":2}],"boot_attempts":2}  )");
  const UpdateState s = load_update_state();
  EXPECT_EQ(s.pending_version, "0.1.15");
  EXPECT_EQ(s.boot_attempts, 2u);
  ASSERT_TRUE(save_update_state(s));
  EXPECT_EQ(state_text().find("extra"), std::string::npos);
  EXPECT_EQ(parse_update_state(state_text()), s);
}

TEST_F(UpdateFiles, SettingsDefaultsPerKeyAndOnAnyDamage) {
  // A missing key takes its own default: {"fullAuto": true} leaves autoUpdate at true. A wrong
  // type or a repeated key resets both, so the last row ends with fullAuto false although the text
  // says true twice.
  const struct {
    const char* text;
    UpdateSettings want;
  } cases[] = {
      {R"({"fullAuto": true})", {true, true}},
      {R"({"autoUpdate": false, "other": 1})", {false, false}},
      {"", {true, false}},
      {R"({"autoUpdate": "no"})", {true, false}},
      {R"({"fullAuto": true, "fullAuto": true})", {true, false}},
  };
  for (const auto& c : cases) {
    fs::create_directories(update_settings_path().parent_path());
    std::ofstream(update_settings_path(), std::ios::binary) << c.text;
    EXPECT_EQ(load_update_settings(), c.want) << c.text;
  }
  // A missing file loads like a damaged one.
  fs::remove(update_settings_path());
  EXPECT_EQ(load_update_settings(), (UpdateSettings{true, false}));
}

TEST_F(UpdateFiles, SavesCreateTheDirectoryAndLeaveNoTempFiles) {
  ASSERT_FALSE(fs::exists(update_state_path().parent_path()));
  ASSERT_TRUE(save_update_state(UpdateState{}));
  // The first save creates the file and this one replaces it, so both ways are covered. A
  // temporary file left by either would raise the count below above 1.
  ASSERT_TRUE(save_update_state(UpdateState{}));
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(update_state_path().parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(state_text(), kDefaultStateText);
}

// The old file survives a replacement that cannot be moved into place.
TEST_F(UpdateFiles, AFailedReplaceKeepsTheOldFile) {
  const fs::path dir = home_.root() / "ro";
  // A directory in the target's place makes the replacement fail for root as well, whom a
  // read-only directory would not stop.
  fs::create_directories(dir / "target");
  std::ofstream(dir / "target" / "keep") << "x";
  // A directory that is not empty cannot be renamed over.
  EXPECT_FALSE(write_file_replacing(dir / "target", "new"));
  EXPECT_TRUE(fs::exists(dir / "target" / "keep"));

  EXPECT_TRUE(fs::is_directory(dir / "target"));
}

TEST_F(UpdateFiles, AvailableUpdateIsRecordedAndCleared) {
  record_available_update("0.1.15", "notes", "2025-03-01 8:30:00.0 +00:00:00");
  UpdateState s = load_update_state();
  EXPECT_EQ(s.available_version, "0.1.15");
  EXPECT_EQ(s.available_notes, "notes");
  EXPECT_EQ(s.available_published_at, "2025-03-01 8:30:00.0 +00:00:00");
  // Without a version all three fields are cleared, and the other two arguments are not stored.
  record_available_update(std::nullopt, "ignored", "ignored");
  s = load_update_state();
  EXPECT_FALSE(s.available_version || s.available_notes || s.available_published_at);
}

TEST_F(UpdateFiles, PendingInstallRecordsOriginTimeAndNotes) {
  // The 250 ms check that the recorded time keeps its milliseconds: it must read
  // 08:30:00.250+00:00.
  const auto now = sys_days{year{2025} / 3 / 1} + 8h + 30min + 250ms;
  // The origin is last_good_version if there is one, else the running 0.1.14. Notes passed in are
  // used as they are. Otherwise those of the available update serve, but only if it is the version
  // being installed: the notes of 0.1.16 must not end up on 0.1.15.
  const struct {
    std::optional<std::string> last_good, available, available_notes, notes;
    std::string want_from;
    std::optional<std::string> want_notes;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "0.1.14", std::nullopt},
      {"0.1.13", std::nullopt, std::nullopt, "given", "0.1.13", "given"},
      {std::nullopt, "0.1.15", "from check", std::nullopt, "0.1.14", "from check"},
      {std::nullopt, "0.1.16", "other", std::nullopt, "0.1.14", std::nullopt},
  };
  for (const auto& c : cases) {
    UpdateState before;
    before.last_good_version = c.last_good;
    before.available_version = c.available;
    before.available_notes = c.available_notes;
    // These two are leftovers of an earlier update. A new pending install has to start its count
    // at 0 and drop the old auto_updated_to.
    before.boot_attempts = 2;
    before.auto_updated_to = "0.1.10";
    ASSERT_TRUE(save_update_state(before));
    record_pending_install("0.1.15", true, c.notes, "0.1.14", now);
    const UpdateState s = load_update_state();
    EXPECT_EQ(s.pending_version, "0.1.15");
    EXPECT_EQ(s.boot_attempts, 0u);
    EXPECT_EQ(s.pending_from, c.want_from);
    EXPECT_EQ(s.pending_since, "2025-03-01T08:30:00.250+00:00");
    EXPECT_TRUE(s.pending_auto);
    EXPECT_EQ(s.auto_updated_notes, c.want_notes);
    EXPECT_FALSE(s.auto_updated_to);
  }
}

TEST_F(UpdateFiles, ConfirmClearsOnlyTheRunningVersion) {
  record_pending_install("0.1.15", true, "n", "0.1.14", system_clock::now());
  const std::string before = state_text();
  // The pair holds the version the pending update came from and whether it was confirmed. For a
  // version that is not pending the origin is still returned, but with false, and the file keeps
  // its exact bytes.
  EXPECT_EQ(confirm_pending_version("0.1.16"),
            std::pair(std::optional<std::string>("0.1.14"), false));
  EXPECT_EQ(state_text(), before);

  EXPECT_EQ(confirm_pending_version("0.1.15"),
            std::pair(std::optional<std::string>("0.1.14"), true));
  // Confirming turns the pending version into the last good one and, since it was installed
  // automatically, into auto_updated_to as well. The notes recorded at install time stay.
  const UpdateState s = load_update_state();
  EXPECT_FALSE(s.pending_version || s.pending_from || s.pending_since || s.pending_auto);
  EXPECT_EQ(s.last_good_version, "0.1.15");
  EXPECT_EQ(s.auto_updated_to, "0.1.15");
  EXPECT_EQ(s.auto_updated_notes, "n");

  // This install is not automatic. Recording it drops the 0.1.15 in auto_updated_to, and
  // confirming it must not put 0.1.16 there.
  record_pending_install("0.1.16", false, std::nullopt, "0.1.15", system_clock::now());
  EXPECT_TRUE(confirm_pending_version("0.1.16").second);
  EXPECT_EQ(load_update_state().auto_updated_to, std::nullopt);
}

}  // namespace
}  // namespace hub::update
