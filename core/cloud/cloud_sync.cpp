/*
 * Keeps the hub's cloud link going: background loops are launched, then a supervisor runs one
 * cycle after another. Each cycle takes a fresh context, syncs the device ledger and hands the
 * resulting mapping and client to the job channel. When the ledger fails, the channel runs on a
 * fallback mapping until a deadline, after which the next cycle tries the ledger again. The ready
 * and degraded marks and the back-off outlive a cycle, so changes of state are reported once
 * rather than on every pass.
 */
#include "core/cloud/cloud_sync.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "core/base/log.hpp"
#include "core/base/loop_pass.hpp"
#include "core/cloud/job_channel.hpp"
#include "core/cloud/ledger_fallback.hpp"
#include "core/cloud/ledger_texts.hpp"
#include "core/cloud/session_plan.hpp"
#include "core/cloud/sync_texts.hpp"
#include "core/rt/task.hpp"

namespace hub::cloud {

namespace asio = boost::asio;

namespace {

spdlog::logger& lg() { return log::get(kCloudLogTarget); }

void launch_once(const CloudLoopBody& body, std::atomic<bool>& flag,
                 const asio::any_io_executor& ex) {
  // The exchange tests and sets in one step, so of two concurrent callers one goes on. The flag is
  // set before the body is looked at: an empty body uses up the launch too.
  if (flag.exchange(true, std::memory_order_seq_cst)) return;
  if (body) (void)rt::spawn(ex, body());
}

asio::awaitable<void> queue_sync_event(base::DiagSink& diag, std::string_view code,
                                       std::string_view message) {
  base::DiagEvent event = base::diag_event_warning(kSyncDiagStep, code, message);
  co_await diag.enqueue(std::move(event));
}

// The live hub row id once the ledger has run: a row it has just created included.
asio::awaitable<std::string> synced_hub_row_id(base::ConfigStore& config, const CloudContext& ctx) {
  // The snapshot in ctx was copied before the ledger ran, so the live configuration is asked
  // first, then ctx, and "" stands for no id at all.
  auto guard = co_await config.read();
  if (guard->cloud.hub_row_id) co_return *guard->cloud.hub_row_id;
  co_return ctx.hub_row_id.value_or("");
}

}  // namespace

CloudLoopFlags& process_cloud_loop_flags() {
  static CloudLoopFlags flags;
  return flags;
}

void launch_cloud_loops(const CloudLoops& loops, CloudLoopFlags& flags,
                        const asio::any_io_executor& ex) {
  launch_once(loops.diag_upload, flags.diag_upload, ex);
  launch_once(loops.ledger_fallback, flags.ledger_fallback, ex);
  launch_once(loops.recording, flags.recording, ex);
  launch_once(loops.camera_backfill, flags.camera_backfill, ex);
  launch_once(loops.vision_sync, flags.vision_sync, ex);
}

namespace {

// What the supervisor keeps from one cycle to the next.
struct SyncCycleState {
  bool ready = false;
  bool degraded = false;
  std::chrono::nanoseconds backoff = kBackoffStart;
};

// One cycle: binding check, ledger sync, then the job channel until it ends.
asio::awaitable<void> run_sync_cycle(CloudSyncEnv& env, SyncCycleState& st) {
  base::ConfigStore& config = env.channel.ledger.config;
  rt::Clock& clock = *env.channel.ledger.clock;
  std::optional<CloudContext> ctx = co_await load_cloud_context(config);
  if (!ctx) {
    // Only the step from ready to unready is reported; a hub that was never bound stays silent.
    if (st.ready) {
      lg().info("{}", kSyncBecameUnready);
      st.ready = false;
      co_await queue_sync_event(env.diag, kSyncUnreachableCode, kSyncUnreachableMessage);
    }
    co_return;
  }
  if (!st.ready) {
    lg().info("{}", kSyncBecameReady);
    st.ready = true;
  }
  auto synced = co_await sync_device_ledger(env.channel.ledger, *ctx);
  if (synced) {
    if (st.degraded) {
      lg().info("{}", kSyncRecovered);
      st.degraded = false;
    }
    st.backoff = kBackoffStart;
    // Read before the call below, which moves ctx away.
    std::string hub_row_id = co_await synced_hub_row_id(config, *ctx);
    co_await run_job_channel(env.channel, std::move(synced->mapping), std::move(synced->client),
                             std::move(*ctx), std::move(hub_row_id));
    co_return;
  }
  // The event goes out once per run of failures, while the error line below is logged at each one.
  if (!st.degraded) {
    lg().info("{}", kSyncDegraded);
    st.degraded = true;
    co_await queue_sync_event(env.diag, kSyncDegradedCode, kSyncDegradedMessage);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(st.backoff).count();
  lg().error(fmt::runtime(kSyncLedgerFailed), synced.error(), static_cast<std::uint64_t>(seconds));
  FallbackMapping fallback = co_await load_fallback_mapping(env.channel.ledger, *ctx);
  // Counted from after the fallback load, so a slow load does not shorten the channel's time.
  const rt::Clock::time_point deadline =
      clock.now() + std::chrono::duration_cast<rt::Clock::duration>(st.backoff);
  // The back-off grows before the channel runs, so a cycle that fails in it still backs off.
  st.backoff = next_backoff(st.backoff);
  (void)co_await run_job_channel_with_deadline(deadline, env.channel, std::move(fallback.mapping),
                                               std::move(fallback.client), std::move(*ctx),
                                               std::move(fallback.hub_row_id));
}

}  // namespace

asio::awaitable<void> run_cloud_sync(CloudSyncEnv env) {
  {
    // The inner scope drops the read guard before the endless loop, which would otherwise hold it
    // for good.
    auto guard = co_await env.channel.ledger.config.read();
    log::set_debug_logging(guard->hub.debug_logging);
  }
  auto ex = co_await asio::this_coro::executor;
  launch_cloud_loops(env.loops, *env.flags, rt::runtime_executor(ex));

  const base::LoopStep step{kCloudLogTarget, kSyncDiagStep, &env.diag};
  SyncCycleState st;
  for (;;) {
    (void)co_await base::run_loop_pass(step, run_sync_cycle(env, st));
    // An unbound cycle returns at once; without this pause the loop would spin.
    co_await env.channel.ledger.clock->sleep(env.channel.timings.cycle_pause);
  }
}

}  // namespace hub::cloud
