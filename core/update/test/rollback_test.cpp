/*
 * Tests the switch back to an earlier version with real processes: sh helpers, tar bundles, forked
 * hubs and a local fake server. The helper tests drive the switching script directly, the cache
 * tests check what is kept on disk for a later rollback, and the bookkeeping tests run this same
 * binary again as a child that plays a hub's start. Parent and child communicate through the files
 * of the temporary home, environment variables and the exit code, where 0 means a rollback was
 * started and 7 that startup went on. An install root holds versions/<version>/ directories and a
 * `current` symlink; a relaunched program shows itself by the "started" file it leaves.
 */
#include "core/update/rollback.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/config_file.hpp"
#include "core/base/log.hpp"
#include "core/platform/fs.hpp"
#include "core/rt/process.hpp"
#include "core/rt/runtime.hpp"
#include "core/update/install.hpp"
#include "core/update/test/minisign_cli.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/temp_env.hpp"

namespace hub::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAnswer;

// A file that cannot be read gives the same empty string as an empty one, so a test for absence
// needs fs::exists.
std::string read(const fs::path& p) { return platform::read_file(p).value_or(""); }

// Polls every 20 ms for the effect of another process. `pred` runs on the caller's thread, and at
// least once even when the limit is zero.
template <typename Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more try after the deadline, so that a condition which came true during the last sleep
  // still counts.
  return pred();
}

// A bundle whose program writes its arguments to "started" beside itself.
std::string runnable_bundle(const fs::path& work, const std::string& version) {
  // Staging is named after the version, so bundles of two versions built in one work directory do
  // not mix.
  const fs::path staging = work / ("staging-" + version);
  fs::create_directories(staging);
  // The script finds its directory from $0. If it is started through `current`, that path resolves
  // to the version the link points to, so the file still lands in versions/<version>/.
  std::ofstream(staging / "ternvale-hub")
      << "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/started\"\n";
  // A file written by ofstream has no execute bit. tar stores the mode, so it has to be set before
  // packing.
  fs::permissions(staging / "ternvale-hub", fs::perms::owner_all);
  std::ofstream(staging / "VERSION") << version << "\n";
  const fs::path out = work / (version + ".tar.gz");
  // -C puts both names at the top level of the archive, without the staging path. Within these
  // quotes the paths may hold spaces but no single quote.
  const std::string cmd =
      "tar -C '" + staging.string() + "' -czf '" + out.string() + "' ternvale-hub VERSION";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // Returns the archive's bytes, not its path, because the tests sign, serve and cache the bundle
  // as a string.
  return read(out);
}

// An install root at <dir>/<name>/ running `version`.
fs::path make_root(const fs::path& dir, const std::string& name, const std::string& version) {
  const fs::path root = dir / name;
  fs::create_directories(root / "versions" / version);
  // This program gets no execute permission: it belongs to the version being switched away from,
  // and the tests only start the other one.
  std::ofstream(root / "versions" / version / "ternvale-hub") << "#!/bin/sh\n";
  // The link target is relative to the root, and the tests compare read_symlink with exactly this
  // "versions/<version>" text.
  fs::create_directory_symlink("versions/" + version, root / "current");
  return root;
}

// versions/<version> whose program writes its arguments to "started" beside itself.
void add_runnable_version(const fs::path& root, const std::string& version) {
  // Puts the version in place already unpacked, so a helper test needs neither a bundle nor a
  // signature.
  const fs::path program = root / "versions" / version / "ternvale-hub";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/started\"\n";
  fs::permissions(program, fs::perms::owner_all);
}

// The helper in a real sh: it waits for the hub, switches `current`, logs and starts the
// version it switched to, with paths that a pasted script would have broken on.
TEST(UpdateHelper, RollbackModeWaitsSwitchesLogsAndRelaunches) {
  testing::TempDir dir;
  const fs::path root = make_root(dir.path(), "in st'all root", "0.1.15");
  add_runnable_version(root, "0.1.14");
  const fs::path data = dir.path() / "da'ta dir";

  // The child stands in for the running hub and lives for 0.7 s. It leaves by _exit, which skips
  // the exit handlers and the buffered output it inherited from the test process.
  const pid_t hub = ::fork();
  if (hub == 0) {
    ::usleep(700'000);
    ::_exit(0);
  }
  auto helper = write_update_helper(data);
  ASSERT_TRUE(helper) << helper.error();
  ASSERT_TRUE(start_update_helper(*helper, hub, root, "0.1.14", data / "rollback.log",
                                  HelperMode::Rollback));
  // 300 ms is less than the 700 ms the hub lives, so the helper must still be waiting and have
  // touched neither the link nor the log.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.1.15") << "not while the hub runs";
  EXPECT_FALSE(fs::exists(data / "rollback.log"));
  ::waitpid(hub, nullptr, 0);

  // The waitpid above also reaps the hub. Until that happens an exited child remains a zombie, and
  // its pid still exists for anyone who looks for it.
  const fs::path started = root / "versions" / "0.1.14" / "started";
  ASSERT_TRUE(within(10s, [&] { return fs::exists(started); }));
  // The shell creates the file before echo fills it, so its existence alone does not mean that the
  // text is there.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read(started), "--minimized\n");
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.1.14");
  const std::string log = read(data / "rollback.log");
  // The time cannot be predicted, so the size is compared with a sample of the same shape and the
  // text is compared from offset 19, the length of "2026-12-19 10:00:00". Offsets 4 and 13 are the
  // first dash and the first colon of that stamp.
  ASSERT_EQ(log.size(),
            std::string("2026-12-19 10:00:00 rollback start\ninstaller exit code: 0\n").size())
      << log;
  EXPECT_EQ(log.substr(19), " rollback start\ninstaller exit code: 0\n");
  EXPECT_EQ(log[4], '-');
  EXPECT_EQ(log[13], ':');
}

// A hub that has not exited by the cap is ended before the switch, or the new version would
// find its single-instance lock and exit. One that honours SIGTERM ends by it; one that does
// not is killed.
TEST(UpdateHelper, AHubStillRunningPastTheCapIsEndedBeforeTheSwitch) {
  for (const bool ignores_term : {false, true}) {
    SCOPED_TRACE(ignores_term ? "ignores SIGTERM" : "honours SIGTERM");
    testing::TempDir dir;
    const fs::path root = make_root(dir.path(), "root", "0.1.14");
    add_runnable_version(root, "0.1.15");
    const pid_t hub = ::fork();
    if (hub == 0) {
      // SIGKILL cannot be ignored, so the second round still ends, but only by the helper's last
      // resort.
      if (ignores_term) ::signal(SIGTERM, SIG_IGN);
      for (;;) ::pause();
    }
    int status = 0;
    // The hub is a child of this process, so nobody else reaps it here, and an unreaped one would
    // keep its pid after being killed. A thread does it because the test itself is busy waiting
    // for the file. `status` is read only after the join.
    std::thread reaper([&] { ::waitpid(hub, &status, 0); });
    auto helper = write_update_helper(dir.path() / "data");
    ASSERT_TRUE(helper) << helper.error();
    const fs::path log = dir.path() / "data" / "update.log";
    // One second each for the cap and the grace keeps both rounds short: the hub that ignores
    // SIGTERM should be gone after about 2 s, well inside the 20 s allowed below.
    ASSERT_TRUE(start_update_helper(*helper, hub, root, "0.1.15", log, HelperMode::Install,
                                    {.exit_cap = 1s, .stop_grace = 1s}));
    const fs::path started = root / "versions" / "0.1.15" / "started";
    const bool switched = within(20s, [&] { return fs::exists(started); });
    // If the switch did not happen the hub may still be alive, and the reaper would wait for it
    // without end. The join then comes before the next ASSERT, because leaving the scope with a
    // joinable thread terminates the whole test program.
    if (!switched) ::kill(hub, SIGKILL);
    reaper.join();
    ASSERT_TRUE(switched) << read(log);
    // A hub that exited by itself would fail here. The signal number then tells which of the
    // helper's two steps ended it.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), ignores_term ? SIGKILL : SIGTERM);
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.1.15");
    const std::string text = read(log);
    EXPECT_NE(text.find(" hub " + std::to_string(hub) + " still running after 1s, ending it\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" install start\ninstaller exit code: 0\n"), std::string::npos) << text;
  }
}

// One signer serves the whole suite, while gtest builds a new fixture, and with it a new home, for
// each test. The cache files of one test are therefore not seen by the next.
class RollbackCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new test::MinisignCli(); }
  static void TearDownTestSuite() { delete key_; }
  static test::MinisignCli* key_;
  testing::TempHome home_;
};
test::MinisignCli* RollbackCache::key_ = nullptr;

// A bundle counts as cached only if its file exists, the state records a version, and the marker
// equals that version once surrounding whitespace is trimmed: " 0.1.14 \r\n" matches 0.1.14, while
// "0.1.13" and an empty marker do not.
TEST_F(RollbackCache, MarkerDecidesWhetherTheBundleIsCached) {
  const std::string bundle = "bundle bytes";
  ASSERT_TRUE(save_rollback_installer(rollback_installer_path(), bundle, "0.1.14",
                                      key_->sign(bundle), key_->public_key()));
  EXPECT_EQ(read(rollback_installer_path()), bundle);
  EXPECT_EQ(read(rollback_marker_path()), "0.1.14");

  UpdateState state;
  state.cached_rollback_version = "0.1.14";
  const struct {
    const char* marker;  // none: no marker file
    bool cached;
  } cases[] = {{"0.1.14", true},  {"0.1.14\n", true}, {" 0.1.14 \r\n", true},
               {"0.1.13", false}, {"", false},        {nullptr, false}};
  for (const auto& c : cases) {
    // Removed first, so that the nullptr row really runs without a marker and does not see the one
    // from the row before.
    fs::remove(rollback_marker_path());
    if (c.marker) std::ofstream(rollback_marker_path()) << c.marker;
    EXPECT_EQ(rollback_installer_cached(state), c.cached) << (c.marker ? c.marker : "(none)");
  }
  // The marker is right again from here on, and the other two conditions are taken away one at a
  // time: first the recorded version, then the bundle file.
  std::ofstream(rollback_marker_path()) << "0.1.14";
  state.cached_rollback_version.reset();
  EXPECT_FALSE(rollback_installer_cached(state)) << "no version recorded";
  state.cached_rollback_version = "0.1.14";
  fs::remove(rollback_installer_path());
  EXPECT_FALSE(rollback_installer_cached(state)) << "no bundle";
}

TEST_F(RollbackCache, AnUnsignedOrBadlySignedBundleChangesNothing) {
  const std::string good = "good bundle";
  ASSERT_TRUE(save_rollback_installer(rollback_installer_path(), good, "0.1.14", key_->sign(good),
                                      key_->public_key()));
  // Signs with a key of its own, so its signature is well formed but does not verify against the
  // public key passed to the save.
  test::MinisignCli other;
  const std::string bad = "other bundle";
  // The "another file" row is the subtle one: the right key made the signature, but over the bytes
  // of `good`, so only a check against the content itself refuses it.
  const struct {
    const char* name;
    std::optional<std::string> signature;
  } cases[] = {{"none", std::nullopt},
               {"another key", other.sign(bad)},
               {"another file", key_->sign(good)},
               {"garbage", "bm90IGEgc2lnbmF0dXJl"}};
  for (const auto& c : cases) {
    // Bundle and version both differ from what is stored, so a save that wrote either of them
    // before checking the signature would show in the two reads below.
    EXPECT_FALSE(save_rollback_installer(rollback_installer_path(), bad, "0.1.13", c.signature,
                                         key_->public_key()))
        << c.name;
    EXPECT_EQ(read(rollback_installer_path()), good) << c.name;
    EXPECT_EQ(read(rollback_marker_path()), "0.1.14") << c.name;
  }
  // Without a version the marker goes, so nothing vouches for the new bundle.
  ASSERT_TRUE(save_rollback_installer(rollback_installer_path(), bad, std::nullopt, key_->sign(bad),
                                      key_->public_key()));
  EXPECT_EQ(read(rollback_installer_path()), bad);
  EXPECT_FALSE(fs::exists(rollback_marker_path()));
}

// The first answer sends the client on to a second path, which serves the bundle. The request
// count of 2 shows that both steps were taken.
TEST_F(RollbackCache, ThePreviousBundleIsFetchedThroughTheHostsRedirect) {
  testing::FakeCloud server;
  const std::string bundle = "previous bundle";
  server.script(FakeAnswer{.target_prefix = "/a.tar.gz",
                           .status = 302,
                           .headers = {{"Location", server.base_url() + "/cdn/a.tar.gz"}}});
  server.script(FakeAnswer{.target_prefix = "/cdn/a.tar.gz", .body = bundle});
  UpdateState state;
  state.cached_rollback_version = "0.1.14";
  state.cached_rollback_url = server.base_url() + "/a.tar.gz";
  state.cached_rollback_signature = key_->sign(bundle);
  // download_previous_installer gets no URL, version or signature through `env`. It takes them
  // from the state file, which must be saved before the call.
  ASSERT_TRUE(save_update_state(state));
  RollbackEnv env;
  env.public_key = key_->public_key();
  // The fake server's certificate comes from its own CA, so the client has to be given that CA in
  // order to connect.
  env.client = platform::http::Client::create_trusting_only(server.ca_pem());
  auto got = download_previous_installer(env);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read(*got), bundle);
  EXPECT_EQ(server.requests().size(), 2u);
}

// The bookkeeping runs in a fresh process of this test binary, as it would at the hub's start:
// the launch lock is per process and a rollback ends the process.
constexpr const char* kChildMode = "HUB_BOOKKEEPING_CHILD";

// Plays the hub's start when launched by start_child and is skipped in an ordinary run. It
// finishes through std::exit with 0 or 7. A failed ASSERT returns to gtest instead, which ends the
// process with 1, so the parent can tell a broken child from both expected outcomes.
TEST(BookkeepingChild, Run) {
  if (std::getenv(kChildMode) == nullptr) GTEST_SKIP() << "runs only as the bookkeeping child";
  ASSERT_TRUE(log::init_logging());
  RollbackEnv env;
  // start_child sets these three for each child. They have to be present, since a std::string
  // cannot be assigned from a null pointer.
  env.running_version = std::getenv("HUB_TEST_VERSION");
  env.public_key = std::getenv("HUB_TEST_KEY");
  env.exe = std::getenv("HUB_TEST_EXE");
  // The process to wait for is this one: the helper may switch `current` only after the child
  // itself has exited.
  env.hub_pid = static_cast<long>(::getpid());
  if (const char* ca = std::getenv("HUB_TEST_CA")) {
    // The variable holds the path of the PEM file, not the certificate text.
    env.client = platform::http::Client::create_trusting_only(read(ca));
  }
  // One number, in whole seconds, limits both the whole download and a stall within it. Without
  // the variable the defaults of RollbackEnv apply.
  if (const char* limit = std::getenv("HUB_TEST_DOWNLOAD_LIMIT_S")) {
    env.startup_limits.total = std::chrono::seconds(std::atoi(limit));
    env.startup_limits.stall_time = std::chrono::seconds(std::atoi(limit));
  }
  if (run_startup_update_bookkeeping(env) == BookkeepingEnd::RollbackStarted) {
    // Gets the lines into the log file before the process ends, because expect_rolled_back
    // searches that file right after the exit.
    log::get("update").flush();
    std::exit(0);
  }
  // Written only when the bookkeeping lets the start go on. A parent that is still waiting for the
  // child can also use it as a sign that the bookkeeping is over.
  std::ofstream(base::hub_data_dir() / "continued") << "yes";
  // Keeps the process alive after its bookkeeping, and with it the launch lock it holds.
  if (const char* hold = std::getenv("HUB_TEST_HOLD_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(hold)));
  }
  std::exit(7);
}

// The parent's side: each test gets an install root running 0.1.15 and a bundle of 0.1.14, seeds
// the state file, runs the child on it, and then judges by exit code, log, link and saved state.
// Server and runtime stay in the parent, so the child reaches the bundle over a real connection.
class Bookkeeping : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new test::MinisignCli(); }
  static void TearDownTestSuite() { delete key_; }

  void SetUp() override {
    fs::create_directories(base::hub_data_dir());
    root_ = make_root(home_.root(), "root", "0.1.15");
    bundle_ = runnable_bundle(home_.root(), "0.1.14");
    std::ofstream(home_.root() / "ca.pem") << server_.ca_pem();
  }

  // Starts this same executable, filtered down to the child test. `more` is appended to the
  // variables that all children get.
  rt::Process start_child(std::vector<std::pair<std::string, std::string>> more = {}) {
    rt::ProcessOptions o;
    std::error_code ec;
    o.argv = {fs::read_symlink("/proc/self/exe", ec).string(),
              "--gtest_filter=BookkeepingChild.Run"};
    o.env = {{kChildMode, "1"},
             {"HUB_TEST_VERSION", "0.1.15"},
             {"HUB_TEST_KEY", key_->public_key()},
             {"HUB_TEST_EXE", (root_ / "current" / "ternvale-hub").string()},
             {"HUB_TEST_CA", (home_.root() / "ca.pem").string()}};
    o.env.insert(o.env.end(), more.begin(), more.end());
    auto p = rt::Process::spawn(runtime_.executor(), o);
    EXPECT_TRUE(p) << p.error().message;
    return std::move(*p);
  }
  // Runs the child to its end; its exit code.
  int run_child(std::vector<std::pair<std::string, std::string>> more = {}) {
    auto p = start_child(std::move(more));
    auto status = runtime_.block_on(p.wait());
    // A child that did not exit normally gives -1, which matches neither 0 nor 7.
    return status.kind == rt::ExitStatus::Kind::Exited ? status.value : -1;
  }
  std::string log() const { return read(log::log_file_path()); }
  bool continued() const { return fs::exists(base::hub_data_dir() / "continued"); }
  // Writes both files directly, without the signature check of save_rollback_installer, so a test
  // can plant a stale marker or a bundle whose recorded signature does not fit.
  void cache_bundle(const std::string& marker) {
    fs::create_directories(rollback_installer_path().parent_path());
    std::ofstream(rollback_installer_path()) << bundle_;
    std::ofstream(rollback_marker_path()) << marker;
  }
  // The third start of 0.1.15, with the rollback entry of a manifest read before.
  UpdateState third_start() const {
    UpdateState s;
    s.pending_version = "0.1.15";
    s.pending_from = "0.1.14";
    s.pending_since = "2026-12-19T08:00:00Z";
    s.pending_auto = true;
    // Two starts are already counted. The child's own start makes it 3, which is the limit, so it
    // rolls back instead of waiting for a health confirmation.
    s.boot_attempts = 2;
    s.last_good_version = "0.1.14";
    s.cached_rollback_version = "0.1.14";
    s.cached_rollback_url = server_.base_url() + "/a.tar.gz";
    s.cached_rollback_signature = key_->sign(bundle_);
    // Left from an earlier update, to show that a rollback clears it.
    s.auto_updated_to = "0.1.13";
    return s;
  }
  // Checks a finished rollback from all sides. The ASSERT in here only leaves this function, so
  // the calling test goes on after it.
  void expect_rolled_back(int code) {
    EXPECT_EQ(code, 0) << log();
    EXPECT_FALSE(continued()) << "nothing runs after the rollback started";
    const fs::path started = root_ / "versions" / "0.1.14" / "started";
    // The helper outlives the child and does its work after the exit, so the result has to be
    // awaited. It starts the program last, which means that link and log are settled once the file
    // is there.
    ASSERT_TRUE(within(10s, [&] { return fs::exists(started); })) << log();
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/0.1.14");
    const std::string rollback_log = read(base::hub_data_dir() / "rollback.log");
    EXPECT_NE(rollback_log.find(" rollback start\ninstaller exit code: 0\n"), std::string::npos)
        << rollback_log;
    EXPECT_NE(log().find("新版本 v0.1.15 连续 3 次启动未通过健康检查，自动回滚"),
              std::string::npos);
    EXPECT_NE(log().find("回滚已启动，退出当前进程"), std::string::npos);
    // The child saved this before it exited. With the pending version gone and the count at 0, the
    // relaunched 0.1.14 has no trial start to count.
    const UpdateState s = load_update_state();
    EXPECT_EQ(s.rolled_back_from, "0.1.15");
    EXPECT_EQ(s.pending_version, std::nullopt);
    EXPECT_EQ(s.boot_attempts, 0u);
    EXPECT_FALSE(s.pending_auto);
    EXPECT_EQ(s.auto_updated_to, std::nullopt);
  }

  static test::MinisignCli* key_;
  testing::TempHome home_;
  testing::FakeCloud server_;
  rt::Runtime runtime_{1, 1};
  fs::path root_;
  std::string bundle_;
};
test::MinisignCli* Bookkeeping::key_ = nullptr;

TEST_F(Bookkeeping, StatesOfAStartWithoutRollback) {
  // A missing last_good_version is filled with the running 0.1.15. A pending 0.1.16 is not what
  // runs, so it is dropped and the count goes from 1 to 0. A pending 0.1.15 is what runs, so the
  // start is counted, 0 to 1 or 1 to 2, and stays below the limit of 3.
  const struct {
    const char* name;
    std::optional<std::string> pending;
    std::uint32_t attempts;
    std::optional<std::string> last_good;
    std::uint32_t attempts_after;
    std::optional<std::string> pending_after;
    std::string last_good_after;
    std::string line;
  } cases[] = {
      {"never updated", std::nullopt, 0, std::nullopt, 0, std::nullopt, "0.1.15", ""},
      {"installation did not take", "0.1.16", 1, "0.1.14", 0, std::nullopt, "0.1.14",
       "更新 v0.1.16 未生效（当前仍是 v0.1.15），清除待确认状态"},
      {"first start", "0.1.15", 0, "0.1.14", 1, "0.1.15", "0.1.14",
       "新版本 v0.1.15 第 1 次启动，等待健康确认（上限 3 次）"},
      {"second start", "0.1.15", 1, "0.1.14", 2, "0.1.15", "0.1.14",
       "新版本 v0.1.15 第 2 次启动，等待健康确认（上限 3 次）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateState s;
    s.pending_version = c.pending;
    s.boot_attempts = c.attempts;
    s.last_good_version = c.last_good;
    if (c.pending) s.pending_from = "0.1.14";
    ASSERT_TRUE(save_update_state(s));
    EXPECT_EQ(run_child(), 7);
    EXPECT_TRUE(continued());
    // Removed so that this row's file cannot satisfy the check of the next row.
    fs::remove(base::hub_data_dir() / "continued");
    const UpdateState after = load_update_state();
    EXPECT_EQ(after.pending_version, c.pending_after);
    EXPECT_EQ(after.boot_attempts, c.attempts_after);
    EXPECT_EQ(after.last_good_version, c.last_good_after);
    if (!c.pending_after) {
      EXPECT_EQ(after.pending_from, std::nullopt);
    }
    if (!c.line.empty()) {
      EXPECT_NE(log().find(c.line), std::string::npos) << log();
    }
  }
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/0.1.15");
}

TEST_F(Bookkeeping, ThirdStartWithTheCachedBundleRollsBackWithoutTheNetwork) {
  ASSERT_TRUE(save_update_state(third_start()));
  // The marker matches despite its newline, so the bundle on disk is used. No answer is scripted,
  // and the empty request list shows that none was asked for.
  cache_bundle("0.1.14\n");
  expect_rolled_back(run_child());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(load_update_state().last_good_version, "0.1.14");
}

TEST_F(Bookkeeping, ThirdStartDownloadsAMissingOrStaleBundleFirst) {
  // The empty string means no cache at all. "0.1.13" puts a good bundle under a marker that
  // disagrees with the recorded 0.1.14, which must lead to a download just the same.
  for (const char* marker : {"", "0.1.13"}) {
    SCOPED_TRACE(marker);
    ASSERT_TRUE(save_update_state(third_start()));
    fs::remove_all(rollback_installer_path().parent_path());
    if (*marker) cache_bundle(marker);
    // Undoes the round before. Otherwise its "started" file would end the wait at once and
    // `current` would already point to 0.1.14.
    fs::remove_all(root_ / "versions" / "0.1.14");
    fs::remove(root_ / "current");
    fs::create_directory_symlink("versions/0.1.15", root_ / "current");
    server_.clear_requests();
    server_.script(FakeAnswer{.target_prefix = "/a.tar.gz", .body = bundle_});
    expect_rolled_back(run_child());
    EXPECT_EQ(server_.requests().size(), 1u);
    // The downloaded bundle was stored under the recorded version, replacing the missing or stale
    // marker.
    EXPECT_EQ(read(rollback_marker_path()), "0.1.14");
  }
}

TEST_F(Bookkeeping, WithoutARecordedVersionTheBundleNamesItsOwn) {
  UpdateState s = third_start();
  s.cached_rollback_version.reset();
  // Differs from the bundle's 0.1.14 on purpose: a rollback that took its target from
  // last_good_version would fail in expect_rolled_back, which wants 0.1.14.
  s.last_good_version = "0.1.12";
  ASSERT_TRUE(save_update_state(s));
  cache_bundle("0.1.14");
  server_.script(FakeAnswer{.target_prefix = "/a.tar.gz", .body = bundle_});
  expect_rolled_back(run_child());
  EXPECT_EQ(server_.requests().size(), 1u) << "a marker vouches for nothing without a version";
  EXPECT_FALSE(fs::exists(rollback_marker_path()));
  EXPECT_EQ(load_update_state().last_good_version, "0.1.12");
}

// A rollback that cannot be carried out must not keep the hub from starting. The child goes on
// with 7, the pending version is cleared so that the next start does not try again, and neither
// the link nor the versions directory has changed.
TEST_F(Bookkeeping, AFailedRollbackKeepsTheNewVersionAndCountsNoMore) {
  test::MinisignCli other;
  const struct {
    const char* name;
    std::function<void(UpdateState&)> arrange;
    std::string failure;
  } cases[] = {
      {"no rollback information",
       [](UpdateState& s) {
         s.cached_rollback_url.reset();
         s.cached_rollback_version.reset();
       },
       "没有缓存的上一版本信息，无法自动回滚"},
      {"cached bundle no longer matches its signature",
       [&](UpdateState& s) {
         // Bundle and marker agree with the recorded version, so no download takes place. The
         // signature from another key is what fails, and it does so at the unpacking step, which
         // shows that a cached bundle is verified again before use.
         cache_bundle("0.1.14");
         s.cached_rollback_signature = other.sign(bundle_);
       },
       "解包回滚安装包失败: "},
      {"server refuses",
       [&](UpdateState&) {
         server_.script(FakeAnswer{.target_prefix = "/a.tar.gz", .status = 404});
       },
       "下载回滚安装包失败: HTTP status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(rollback_installer_path().parent_path());
    UpdateState s = third_start();
    // Runs after the cache is emptied and before the state is saved, so a row can change the
    // files, the record or the server's answers.
    c.arrange(s);
    ASSERT_TRUE(save_update_state(s));
    EXPECT_EQ(run_child(), 7);
    EXPECT_TRUE(continued());
    fs::remove(base::hub_data_dir() / "continued");
    EXPECT_NE(log().find("自动回滚失败: " + c.failure), std::string::npos) << log();
    EXPECT_NE(log().find("；清除待确认状态，继续以当前版本启动"), std::string::npos);
    const UpdateState after = load_update_state();
    EXPECT_EQ(after.pending_version, std::nullopt);
    EXPECT_EQ(after.boot_attempts, 0u);
    EXPECT_EQ(after.rolled_back_from, std::nullopt);
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/0.1.15");
    EXPECT_FALSE(fs::exists(root_ / "versions" / "0.1.14")) << "nothing of it unpacked";
    EXPECT_FALSE(fs::exists(base::hub_data_dir() / "rollback.log"));
  }
  // The next start counts nothing.
  EXPECT_EQ(run_child(), 7);
  EXPECT_EQ(load_update_state().boot_attempts, 0u);
}

TEST_F(Bookkeeping, AStalledServerEndsInTheDownloadFailureWithinTheLimit) {
  ASSERT_TRUE(save_update_state(third_start()));
  // The answer is held back for 20 s, while the child below allows only 2 s.
  server_.script(FakeAnswer{.target_prefix = "/a.tar.gz", .body = bundle_, .delay = 20s});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run_child({{"HUB_TEST_DOWNLOAD_LIMIT_S", "2"}}), 7);
  // The bound is loose because it includes starting the child. The log line is what proves that
  // the limit ended the download.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_NE(log().find("自动回滚失败: 下载回滚安装包失败: the download stalled or took too long"),
            std::string::npos)
      << log();
  EXPECT_EQ(load_update_state().pending_version, std::nullopt);
}

TEST_F(Bookkeeping, OnlyTheLockHolderCounts) {
  UpdateState s = third_start();
  // From 0 the first child counts to 1 and carries on. With the 2 of third_start it would roll
  // back and exit, and hold no lock for the second one.
  s.boot_attempts = 0;
  ASSERT_TRUE(save_update_state(s));
  auto first = start_child({{"HUB_TEST_HOLD_MS", "3000"}});
  const fs::path lock = base::hub_data_dir() / "updater-launch.lock";
  // The child writes this file after its bookkeeping, so by now it has taken the lock and is in
  // its 3 s hold.
  ASSERT_TRUE(within(10s, [&] { return continued(); }));
  // With -n, flock gives up at once with a non-zero status if another process holds the lock.
  EXPECT_NE(std::system(("flock -n '" + lock.string() + "' true").c_str()), 0)
      << "util-linux sees the lock held";
  // This second child must reach its bookkeeping while the first is still holding on. It skips the
  // count but starts normally.
  EXPECT_EQ(run_child(), 7);
  EXPECT_NE(log().find("已有 Lumarok 实例持有更新记账锁，本实例跳过启动期记账/回滚触发（"),
            std::string::npos)
      << log();
  EXPECT_EQ(load_update_state().boot_attempts, 1u) << "the second start counted nothing";
  // No unlock is needed: the kernel releases the lock when the process ends and its descriptors
  // close, which the last flock call confirms.
  runtime_.block_on(first.wait());
  EXPECT_EQ(std::system(("flock -n '" + lock.string() + "' true").c_str()), 0);
}

}  // namespace
}  // namespace hub::update
