/*
 * Keeps the running recorder in step with the stored configuration, one pass after another. A tick
 * copies the configuration, publishes the segments directory and disk cap to the shared state,
 * then starts, keeps, replaces or stops the supervisor task. A fingerprint of settings and
 * credential identifies a supervisor, so a change of either replaces it. A matching fingerprint in
 * the shared latch holds off a start until the settings change or a tick sees recording off. The
 * cloud sync is awaited inside the tick, so a slow pass delays the next look at the settings.
 */
#include "core/recording/run_loop.hpp"

#include "core/base/config_edit.hpp"
#include "core/base/loop_pass.hpp"
#include "core/rt/process.hpp"

namespace hub::recording {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kTick = 5s;
constexpr auto kSyncEvery = 30s;
// Past the recorder's finish grace, after which its ffmpeg is killed.
constexpr std::chrono::milliseconds kFinishedWithin = 8s;
constexpr base::LoopStep kTickStep{"recording", "cratescope: 录像运行循环"};
constexpr base::LoopStep kSyncStep{"recording", "cratescope: 录像云同步"};

struct Running {
  std::string fingerprint;
  rt::Task task;
};

// Aborted, and waited for: its child is gone before another supervisor starts. The dropped
// ffmpeg finishes its segment after the task has ended; a successor started meanwhile could
// begin a segment in the same second and write over it.
asio::awaitable<void> stop_supervisor(std::optional<Running>& current) {
  if (!current) co_return;
  rt::Task task = std::move(current->task);
  current.reset();
  task.abort();
  (void)co_await task.join();
  co_await rt::dropped_children_ended(kFinishedWithin);
}

// None unless the hub has a token hash, the cloud is enabled and every field of the target is
// filled. `hub_row_id` is tested for presence before emptiness, which also guards the dereference
// below.
std::optional<CloudSyncTarget> sync_target(const base::HubConfig& c) {
  const base::CloudSection& cloud = c.cloud;
  if (!c.hub.token_hash || !cloud.enabled || cloud.supabase_url.empty() ||
      cloud.supabase_anon_key.empty() || cloud.organization_id.empty() || !cloud.hub_row_id ||
      cloud.hub_row_id->empty()) {
    return std::nullopt;
  }
  return CloudSyncTarget{cloud.supabase_url, cloud.supabase_anon_key, cloud.organization_id,
                         *cloud.hub_row_id};
}

}  // namespace

std::function<rt::Task(base::CratescopeSection, std::optional<CameraCredential>)>
supervisor_launcher(asio::any_io_executor ex, std::shared_ptr<CratescopeState> shared,
                    std::shared_ptr<RecorderEnv> recorder) {
  return [ex, shared, recorder](base::CratescopeSection section,
                                std::optional<CameraCredential> credential) {
    // The supervisor takes its own copies of both shared pointers, so the state and environment
    // live as long as its coroutine, even if the launcher is gone.
    return rt::spawn(
        ex, run_recorder_supervisor(std::move(section), std::move(credential), shared, recorder));
  };
}

// A missing credential still takes part in the fingerprint, so storing one later replaces the
// running supervisor.
std::optional<CameraCredential> recording_credential(const base::HubConfig& config) {
  if (!config.cratescope.camera_id) return std::nullopt;
  const base::RtspSecretEntry* e =
      base::find_cratescope_rtsp_secret(config, *config.cratescope.camera_id);
  if (e == nullptr) return std::nullopt;
  return CameraCredential{e->username, e->password};
}

namespace {

// One tick; what it keeps between ticks lives in the loop's frame.
asio::awaitable<void> run_tick(base::ConfigStore& config, CratescopeState& shared,
                               const RunLoopEnv& env, std::optional<Running>& current,
                               std::optional<rt::Clock::time_point>& last_sync) {
  rt::Clock& clock = *env.clock;
  base::HubConfig copy;
  {
    // The guard lives only for the copy: the tick may wait seconds for a supervisor to stop or a
    // sync to end, and must not hold the configuration lock meanwhile.
    auto guard = co_await config.read();
    copy = *guard;
  }
  const base::CratescopeSection& section = copy.cratescope;
  const std::filesystem::path dir = segments_dir(section);
  co_await set_segments_dir(shared, dir);
  {
    auto status = co_await shared.status.write();
    status->disk_cap_bytes = disk_cap_bytes(section.disk_cap_gb);
  }
  if (section.enabled) {
    auto credential = recording_credential(copy);
    const std::string fingerprint = recording_fingerprint(section, credential);
    bool latched;
    {
      auto latch = co_await shared.fingerprint_latch.write();
      latched = *latch == fingerprint;
    }
    // A finished task does not count as kept: with the same settings and no latch, the next tick
    // launches a new supervisor.
    const bool keep =
        current && current->fingerprint == fingerprint && !current->task.is_finished();
    if (!latched && !keep) {
      co_await stop_supervisor(current);
      current = Running{fingerprint, env.launch(section, std::move(credential))};
    }
    // An empty `last_sync` lets the first tick with a target sync at once. The 30 s are a lower
    // bound, as they are checked only once per tick.
    if (auto target = sync_target(copy);
        target && env.sync && (!last_sync || clock.now() - *last_sync >= kSyncEvery)) {
      // Set before the pass, so a pass that fails still waits the full interval instead of running
      // again at the next tick.
      last_sync = clock.now();
      (void)co_await base::run_loop_pass(kSyncStep, env.sync(std::move(*target), section));
    }
  } else {
    co_await stop_supervisor(current);
    {
      // Clearing the latch lets the same settings start again once recording is switched back on.
      // A tick has to see it off: off and on between two ticks leaves the latch as it was.
      auto latch = co_await shared.fingerprint_latch.write();
      latch->reset();
    }
    const RecorderStatus status = co_await read_cratescope_status(shared);
    // Written only when the status does not say so yet, so `updated_at` is not renewed on every
    // tick. This relies on kRecordingOffText containing the phrase searched for here.
    if (status.state != RecorderState::Stopped ||
        status.detail.find("未启用") == std::string::npos) {
      const std::string text(kRecordingOffText);
      co_await set_recorder_status(shared, text, RecorderState::Stopped, clock);
    }
  }
}

}  // namespace

asio::awaitable<void> run_cratescope_loop(base::ConfigStore& config,
                                          std::shared_ptr<CratescopeState> shared,
                                          std::shared_ptr<RunLoopEnv> env) {
  std::optional<Running> current;
  std::optional<rt::Clock::time_point> last_sync;
  for (;;) {
    (void)co_await base::run_loop_pass(kTickStep,
                                       run_tick(config, *shared, *env, current, last_sync));
    // Counted from the end of the pass, so ticks never overlap, however long one takes.
    co_await env->clock->sleep(kTick);
  }
}

}  // namespace hub::recording
