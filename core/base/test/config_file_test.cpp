/*
 * Checks loading and saving of the hub configuration against real files under a temporary home.
 * Tests plant or spoil a file, call the load or save functions, and then judge the returned value
 * or error text, the bytes left on disk and the file's inode. A load may itself save, when an
 * identity value is empty or a credential is stored in clear, so many tests ask not only what was
 * read but whether anything was written. Later tests cover sealed credentials with a lost key,
 * leftover temp files, and saves and loads running in parallel.
 */
#include "core/base/config_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/tokens.hpp"
#include "core/platform/protect.hpp"
#include "testing/file_size_limit.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"

namespace hub::base {
namespace {

namespace fs = std::filesystem;

using hub::testing::FileSizeLimit;

// GoogleTest builds a new fixture object for each test, so home_ and everything below it starts
// fresh and no test sees another's file or key.
class ConfigFile : public ::testing::Test {
 protected:
  fs::path dir() const { return home_.appdata() / "TernvaleHub"; }
  fs::path file() const { return dir() / "config.toml"; }

  // Puts raw text in place without going through the saver. An existing file is truncated and
  // keeps its inode, so a later inode change comes from the code under test and not from this
  // helper.
  void write(std::string_view text) const {
    fs::create_directories(dir());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The saver replaces the file by a rename, so an unchanged inode means "not written".
  ino_t inode() const {
    // While the saver's temp file and the old file both exist they must have different inode
    // numbers, so a replaced file cannot show the old number by chance.
    struct stat st {};
    EXPECT_EQ(::stat(file().c_str(), &st), 0);
    return st.st_ino;
  }
  // A function that returns a value cannot use ASSERT, so a failed load is recorded here and the
  // test goes on with a default configuration instead of dereferencing an error.
  HubConfig load_ok() const {
    auto c = load_hub_config();
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return c ? *c : HubConfig{};
  }

  hub::testing::TempHome home_;
};

// These constants already have the form that expect_identity_forms() asks for, 32 hex digits and a
// version 4 UUID, so that check holds for kept and for generated values alike.
constexpr std::string_view kSalt = "00112233445566778899aabbccddeeff";
constexpr std::string_view kHubId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

// The values are pasted in without TOML escaping, so they must not hold quotes or backslashes. The
// text ends inside [hub]: a bare key appended to it belongs to that table until the next header.
std::string hub_table(std::string_view salt, std::string_view code, std::string_view id) {
  return "[hub]\ntoken_salt = \"" + std::string(salt) + "\"\npairing_code = \"" +
         std::string(code) + "\"\nhub_id = \"" + std::string(id) + "\"\n";
}

// regex_match must cover the whole string, so extra characters fail as well. Pairing codes use the
// digits 2 to 9, without 0 and 1; the UUID pattern fixes the version digit to 4 and the variant
// digit to 8, 9, a or b.
void expect_identity_forms(const HubSection& hub) {
  EXPECT_TRUE(std::regex_match(hub.token_salt, std::regex("[0-9a-f]{32}"))) << hub.token_salt;
  EXPECT_TRUE(std::regex_match(hub.pairing_code, std::regex("[2-9]{6}"))) << hub.pairing_code;
  EXPECT_TRUE(std::regex_match(
      hub.hub_id,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << hub.hub_id;
}

TEST_F(ConfigFile, FirstStartCreatesDirectoryAndFileAndTheNextLoadWritesNothing) {
  ASSERT_FALSE(fs::exists(dir()));
  const HubConfig first = load_ok();
  expect_identity_forms(first.hub);
  // The three generated values differ on each run, so they are copied into a default
  // configuration; equality then proves that every other field was left at its default.
  HubConfig defaults;
  defaults.hub.token_salt = first.hub.token_salt;
  defaults.hub.pairing_code = first.hub.pairing_code;
  defaults.hub.hub_id = first.hub.hub_id;
  EXPECT_EQ(first, defaults);

  ASSERT_TRUE(fs::is_regular_file(file()));
  // The file holds credentials and the token salt, so only its owner may read or write it: mode
  // 0600.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read(), *serialize_hub_config(first));

  // The inode and the text are both taken before the second load. Equal text alone would not do,
  // since rewriting the same content would also pass.
  const ino_t written = inode();
  const std::string text = read();
  EXPECT_EQ(load_ok(), first);
  EXPECT_EQ(inode(), written);
  EXPECT_EQ(read(), text);
}

// load_existing_hub_config() treats a missing file as an error, where load_hub_config() takes it
// for a first start and creates one.
TEST_F(ConfigFile, AnExistingFileLoadReportsAMissingFileAndMakesNone) {
  const auto missing = load_existing_hub_config();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "读取配置失败: the file does not exist");
  EXPECT_FALSE(fs::exists(file()));

  // This load creates the file, so the same call that failed above must now succeed and return an
  // equal value.
  const HubConfig first = load_ok();
  const auto again = load_existing_hub_config();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, first);
}

TEST_F(ConfigFile, EmptyIdentityValuesAreReplacedAndSavedOnce) {
  struct Case {
    const char* name;
    std::string text;
    // Which of the planted values must survive. A value that is present stays as it is even when
    // its neighbours have to be generated.
    bool salt_kept, code_kept, id_kept;
  };
  const Case cases[] = {
      {"empty file", "", false, false, false},
      {"hub without hub_id",
       "[hub]\ntoken_salt = \"" + std::string(kSalt) + "\"\npairing_code = \"345678\"\n", true,
       true, false},
      {"only the salt empty", hub_table("", "345678", kHubId), false, true, true},
      {"date-time for hub", "hub = 1979-05-27T07:32:00Z\n", false, false, false},
  };
  // The date-time row has no [hub] table at all: it reads as a default section, so all three
  // values are generated and the saved file must gain a real [hub] header.
  for (const Case& c : cases) {
    write(c.text);
    // Taken after write(), so the change expected below can only come from the save inside the
    // load.
    const ino_t before = inode();
    const HubConfig loaded = load_ok();
    expect_identity_forms(loaded.hub);
    EXPECT_EQ(loaded.hub.token_salt == kSalt, c.salt_kept) << c.name;
    EXPECT_EQ(loaded.hub.pairing_code == "345678", c.code_kept) << c.name;
    EXPECT_EQ(loaded.hub.hub_id == kHubId, c.id_kept) << c.name;
    EXPECT_NE(inode(), before) << c.name;
    EXPECT_EQ(read(), *serialize_hub_config(loaded)) << c.name;
    EXPECT_NE(read().find("[hub]\n"), std::string::npos) << c.name;
  }
}

// Only a zero-length value counts as missing. Three spaces are not trimmed, so the code is
// returned as stored and the load has no reason to save.
TEST_F(ConfigFile, BlankPairingCodeIsNotEmptyAndNothingIsWritten) {
  write(hub_table(kSalt, "   ", kHubId));
  const ino_t before = inode();
  EXPECT_EQ(load_ok().hub.pairing_code, "   ");
  EXPECT_EQ(inode(), before);
}

TEST_F(ConfigFile, NewSaltKeepsTheStoredHashSoOldTokensStopMatching) {
  const std::string token = new_token();
  const std::string hash = salted_token_hash(kSalt, token);
  // The salt is empty while the hash was made with kSalt. The load must fill in the salt without
  // touching token_hash, which it cannot recompute because the token itself is not stored.
  write("[hub]\ntoken_salt = \"\"\ntoken_hash = \"" + hash + "\"\npairing_code = \"345678\"\n" +
        "hub_id = \"" + std::string(kHubId) + "\"\n");
  const HubConfig c = load_ok();
  EXPECT_NE(c.hub.token_salt, kSalt);
  EXPECT_EQ(c.hub.token_hash, hash);
  EXPECT_FALSE(token_matches(c.hub.token_salt, token, *c.hub.token_hash));
  // The second load returns the same salt, which shows that the generated one reached the file;
  // otherwise each start would make another.
  EXPECT_EQ(load_ok().hub, c.hub);
}

TEST_F(ConfigFile, ReadAndParseFailures) {
  // The byte E9 opens a multi-byte UTF-8 sequence, but a quote follows it, so the text is rejected
  // before any TOML parsing.
  write("[hub]\nbrand = \"caf\xE9\"\n");
  EXPECT_EQ(load_hub_config().error(), "读取配置失败: the file is not valid UTF-8");

  write("[hub]\n[[cratescope_rtsp_secrets]]\ncamera_id = \"cam-1\"\npassword = \"Wr0ng!pass\n");
  const std::string parse = load_hub_config().error();
  EXPECT_EQ(parse,
            "解析配置失败: TOML parse error: invalid string: line break or control character at "
            "line 4 column 23");
  // Parse errors may end up in logs or on screen, so they give a position and not the text found
  // there.
  EXPECT_EQ(parse.find("Wr0ng"), std::string::npos);

  write("[[printers]]\ndevice_id = \"usb:1\"\nname = \"P\"\nconnection = \"usb\"\n");
  EXPECT_EQ(load_hub_config().error(), "解析配置失败: missing field `address` at line 1 column 1");

  // The path exists but cannot be read as a file. Only the prefix is compared below, as the rest
  // of the message is not fixed by this test.
  fs::remove(file());
  fs::create_directories(file() / "inside");
  const std::string unreadable = load_hub_config().error();
  EXPECT_TRUE(unreadable.starts_with("读取配置失败: ")) << unreadable;
  EXPECT_TRUE(fs::is_directory(file()));  // not taken for a first start
}

TEST_F(ConfigFile, SaveFailuresNameTheirStep) {
  HubConfig c;
  // 2^63 is one more than the largest signed 64-bit integer, TOML's upper bound. Serialization
  // comes before any disk access, so this failure leaves no file behind.
  c.cratescope.disk_cap_gb = std::uint64_t{1} << 63;
  EXPECT_EQ(save_hub_config(c).error(),
            "序列化配置失败: `cratescope.disk_cap_gb` is outside the TOML integer range");
  EXPECT_FALSE(fs::exists(file()));

  fs::create_directories(file() / "inside");  // a directory where the file must be
  // A rename cannot put a regular file over a directory. The data directory itself exists here, so
  // the error must name the write step and not the directory step.
  const std::string write_failed = save_hub_config(HubConfig{}).error();
  EXPECT_TRUE(write_failed.starts_with("写入配置失败: ")) << write_failed;
  fs::remove_all(dir());

  // The parent directories remain from the step above, so a plain file can take the place of the
  // data directory and make its creation fail.
  std::ofstream(dir()) << "a file where the data directory must be";
  const std::string dir_failed = save_hub_config(HubConfig{}).error();
  EXPECT_TRUE(dir_failed.starts_with("创建配置目录失败: ")) << dir_failed;
  // A first start there fails with the save's text and returns no configuration.
  EXPECT_EQ(load_hub_config().error(), dir_failed);
}

TEST_F(ConfigFile, FailedSaveInsideLoadFailsTheLoadAndKeepsTheFile) {
  // The empty hub_id forces the load to generate a value and save it, which is what brings the
  // save into play.
  const std::string text = hub_table(kSalt, "345678", "");
  write(text);
  std::expected<HubConfig, std::string> loaded;
  {
    // The limit is far below the size of a configuration, and the block ends it before the checks
    // run. The variable loaded starts out holding a value, so the later ASSERT_FALSE passes only
    // if the load really returned an error.
    FileSizeLimit limit(16);
    loaded = load_hub_config();
  }
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("写入配置失败: ")) << loaded.error();
  EXPECT_EQ(read(), text);
  // One entry means config.toml alone: the failed save has removed its temp file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(ConfigFile, UnknownKeysAreGoneAfterTheNextSave) {
  // The text of hub_table() ends inside [hub], so legacy is an unknown key in a known table, while
  // old_section is an unknown table. The identity is complete, so the load does not save.
  write(hub_table(kSalt, "345678", kHubId) + "legacy = 1\n[old_section]\nx = \"y\"\n");
  const HubConfig c = load_ok();
  EXPECT_NE(read().find("legacy"), std::string::npos);  // the load itself wrote nothing
  ASSERT_TRUE(save_hub_config(c));
  EXPECT_EQ(read().find("legacy"), std::string::npos);
  EXPECT_EQ(read().find("old_section"), std::string::npos);
}

// Without APPDATA the data directory comes from the XDG location; with XDG_DATA_HOME and HOME gone
// too it falls back to the current directory.
TEST_F(ConfigFile, DataDirectoryFollowsTheEnvironment) {
  home_.env().unset("APPDATA");
  const fs::path xdg = home_.root() / "xdg-data";
  EXPECT_EQ(config_file_path(), xdg / "TernvaleHub" / "config.toml");

  home_.env().unset("XDG_DATA_HOME");
  home_.env().unset("HOME");
  // The current directory belongs to the whole process. It is put back before the checks, so the
  // result and the existence of the file are captured first.
  const fs::path old_cwd = fs::current_path();
  const fs::path cwd = home_.root() / "cwd";
  fs::create_directories(cwd);
  fs::current_path(cwd);
  EXPECT_EQ(hub_data_dir(), fs::path(".") / "TernvaleHub");
  auto loaded = load_hub_config();
  const bool created = fs::is_regular_file(cwd / "TernvaleHub" / "config.toml");
  fs::current_path(old_cwd);
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(created);
}

// A configuration with a complete identity, so loading it gives no reason to write. The hub fields
// are set by position, in the section's declaration order. One username is empty, to cover a
// credential that has only a password.
HubConfig with_credentials() {
  HubConfig c;
  c.hub = {std::string(kSalt),  std::nullopt, "345678",    true, false,
           std::string(kHubId), true,         std::nullopt};
  c.cloud.supabase_anon_key = Secret("cloud-anon-key");
  c.cratescope.camera_id = "cam-1";
  c.cratescope_rtsp_secrets = {{"cam-1", "admin", Secret("cam-password")}};
  c.vision_rtsp_secrets = {{"vis-1", "", Secret("vision-password")}};
  return c;
}

// Byte identity holds only if sealing the same clear text under the same key gives the same result
// each time; a random element in the sealed form would make each save differ.
TEST_F(ConfigFile, LoadChangeAndSaveAgainIsByteIdenticalWithSealedCredentials) {
  ASSERT_TRUE(save_hub_config(with_credentials()));
  const std::string original = read();
  for (const char* clear : {"cloud-anon-key", "cam-password", "vision-password"}) {
    EXPECT_EQ(original.find(clear), std::string::npos) << clear;
  }
  HubConfig c = load_ok();
  EXPECT_EQ(c, with_credentials());
  // The changed save in between proves that the file really is rewritten, so the match afterwards
  // is not just the first file left in place.
  c.hub.setup_done = false;
  ASSERT_TRUE(save_hub_config(c));
  EXPECT_NE(read(), original);
  c.hub.setup_done = true;
  ASSERT_TRUE(save_hub_config(c));
  EXPECT_EQ(read(), original);
  ASSERT_TRUE(save_hub_config(c));
  EXPECT_EQ(read(), original);
}

// Both values begin with "clear-", so one search can show that neither is left in the file. The
// text starts with a table header and can therefore be appended to hub_table().
constexpr std::string_view kClearCredentials =
    "[cloud]\nsupabase_anon_key = \"clear-cloud-key\"\n"
    "[[cratescope_rtsp_secrets]]\ncamera_id = \"cam-1\"\npassword = \"clear-cam-pw\"\n";

TEST_F(ConfigFile, ClearTextCredentialsAreRewrittenSealedAtLoad) {
  write(hub_table(kSalt, "345678", kHubId) + std::string(kClearCredentials));
  const ino_t before = inode();
  const HubConfig c = load_ok();
  EXPECT_EQ(c.cloud.supabase_anon_key.reveal(), "clear-cloud-key");
  EXPECT_EQ(c.cratescope_rtsp_secrets.at(0).password.reveal(), "clear-cam-pw");
  EXPECT_NE(inode(), before);
  EXPECT_EQ(read().find("clear-"), std::string::npos);

  // Once the credentials are sealed, the next load finds nothing to convert and must leave the
  // file alone.
  const ino_t sealed = inode();
  EXPECT_EQ(load_ok(), c);
  EXPECT_EQ(inode(), sealed);
}

// Unlike a generated identity value, which must be saved for the load to succeed, a credential
// that cannot be sealed leaves the load successful and the file as it was.
TEST_F(ConfigFile, ClearTextCredentialsThatCannotBeSealedOnlyWarn) {
  write(hub_table(kSalt, "345678", kHubId) + std::string(kClearCredentials));
  const std::string text = read();
  fs::create_directories(platform::credential_key_path());  // damaged: cannot seal
  hub::testing::LogCapture log("config");
  const HubConfig c = load_ok();
  EXPECT_EQ(c.cloud.supabase_anon_key.reveal(), "clear-cloud-key");
  EXPECT_EQ(read(), text);
  EXPECT_NE(log.text().find("warning clear-text credentials could not be saved sealed: "),
            std::string::npos)
      << log.text();
  // The search text is "clear-c", the common start of both values. A plain "clear-" would also
  // match the warning's own words "clear-text".
  EXPECT_EQ(log.text().find("clear-c"), std::string::npos) << log.text();
}

TEST_F(ConfigFile, LostOrDamagedKeyFileDoesNotStopTheLoad) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(const fs::path& key);
  };
  const Case cases[] = {
      {"missing", [](const fs::path& key) { fs::remove(key); }},
      {"wrong size", [](const fs::path& key) { std::ofstream(key, std::ios::trunc) << "short"; }},
  };
  for (const Case& c : cases) {
    // The key file lies in this directory too, so clearing it gives each case a newly made key and
    // not the one damaged by the case before.
    fs::remove_all(dir());
    ASSERT_TRUE(save_hub_config(with_credentials()));
    const std::string original = read();
    c.spoil(platform::credential_key_path());

    hub::testing::LogCapture log("config");
    const HubConfig loaded = load_ok();
    const Secret& pw = loaded.cratescope_rtsp_secrets.at(0).password;
    // A credential that cannot be opened reads as empty but still carries its sealed blob, so
    // callers see no password while the stored one is not lost.
    EXPECT_TRUE(pw.empty()) << c.name;
    EXPECT_TRUE(platform::is_protected(pw.unopened_blob())) << c.name;
    EXPECT_TRUE(loaded.cloud.supabase_anon_key.empty()) << c.name;
    const std::string logged = log.text();
    EXPECT_NE(logged.find("recording camera cam-1 password could not be opened"), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("vision camera vis-1 password could not be opened"), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("cloud key could not be opened"), std::string::npos) << logged;
    for (const char* clear : {"cloud-anon-key", "cam-password", "vision-password"}) {
      EXPECT_EQ(logged.find(clear), std::string::npos) << logged;
    }
    EXPECT_EQ(read(), original) << c.name;

    // Saving writes the unopened blobs back unchanged. If they were sealed again as empty values,
    // restoring the key file could no longer bring the passwords back.
    ASSERT_TRUE(save_hub_config(loaded));
    EXPECT_EQ(read(), original) << c.name;
  }
}

// A set makes the comparison independent of the order in which the directory is listed. Names that
// start with a dot are included.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// What saves killed between creating their temp file and the rename leave beside the file:
// whole configurations, sealed secrets included.
class LeftoverTempFiles : public ConfigFile {
 protected:
  // The pattern is the temp prefix followed by exactly six letters or digits; both names fit it.
  static constexpr const char* kLeftovers[] = {".config.toml.tmp-a1B2c3",
                                               ".config.toml.tmp-ZZZZZZ"};

  // The leftovers, beside names that only look like theirs: those all stay.
  void plant() {
    ASSERT_TRUE(save_hub_config(with_credentials()));
    for (const char* name : kLeftovers) {
      std::ofstream(dir() / name, std::ios::binary) << read();
      fs::permissions(dir() / name, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Near misses: no suffix, three or seven characters instead of six, something after the
    // suffix, another base name, and an unrelated file.
    for (const char* name : {".config.toml.tmp", ".config.toml.tmp-abc", ".config.toml.tmp-a1B2c3d",
                             ".config.toml.tmp-a1B2c3.bak", ".diag.toml.tmp-a1B2c3", "notes.txt"}) {
      std::ofstream(dir() / name) << "keep";
    }
    // Dir123 and Link12 are six characters long, so these two names do fit the pattern; only their
    // being a directory and a symbolic link keeps them.
    fs::create_directory(dir() / ".config.toml.tmp-Dir123");
    std::ofstream(outside_) << "keep";
    fs::create_symlink(outside_, dir() / ".config.toml.tmp-Link12");
    // The expected set is taken from the real directory, so it also holds config.toml and the key
    // file without naming them.
    kept_ = names_in(dir());
    for (const char* name : kLeftovers) kept_.erase(name);
  }

  // The directory is listed before load_ok() runs, because a load removes leftovers itself and
  // would hide a save that had failed to.
  void expect_only_leftovers_removed() const {
    EXPECT_EQ(names_in(dir()), kept_);
    EXPECT_TRUE(fs::is_symlink(dir() / ".config.toml.tmp-Link12"));
    std::ifstream in(outside_);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    EXPECT_EQ(load_ok(), with_credentials());
  }

  fs::path outside_ = home_.root() / "outside.txt";
  std::set<std::string> kept_;
};

TEST_F(LeftoverTempFiles, AreRemovedAtTheNextLoad) {
  plant();
  const ino_t before = inode();
  EXPECT_EQ(load_ok(), with_credentials());
  EXPECT_EQ(inode(), before);  // the load still writes nothing
  expect_only_leftovers_removed();
}

TEST_F(LeftoverTempFiles, AreRemovedAtTheNextSave) {
  plant();
  ASSERT_TRUE(save_hub_config(with_credentials()));
  expect_only_leftovers_removed();
}

// Loads clean up temp files as well, so they must not take one that a running save is about to
// rename; that save would fail and be counted.
TEST_F(ConfigFile, SavesAndLoadsInParallelKeepTheirOwnTempFiles) {
  ASSERT_TRUE(save_hub_config(with_credentials()));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it. The counter is shared by
    // reference and outlives the threads, which are joined below. Threads 0 and 2 save, 1 and 3
    // load, 50 times each.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const bool ok =
            t % 2 == 0 ? bool(save_hub_config(with_credentials())) : bool(load_hub_config());
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(names_in(dir()), std::set<std::string>({".credential-key", "config.toml"}));
}

}  // namespace
}  // namespace hub::base
