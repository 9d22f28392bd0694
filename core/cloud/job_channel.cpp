/*
 * Serves cloud print jobs first through a Realtime session and, once that ends, through a polling
 * loop. The loop derives a plan from the tick number, and each pass does its heartbeat, resync and
 * job pull in that order before the binding check and the sleep. A resync may replace the device
 * mapping that later pulls use. The deadline variant races the same channel against a sleep on the
 * environment's clock.
 */
#include "core/cloud/job_channel.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "core/base/log.hpp"
#include "core/base/loop_pass.hpp"
#include "core/cloud/ledger_texts.hpp"
#include "core/cloud/realtime_session.hpp"
#include "core/cloud/session_plan.hpp"
#include "core/cloud/sync_texts.hpp"

namespace hub::cloud {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

spdlog::logger& lg() { return log::get(kCloudLogTarget); }

// The binding the channel was started for is gone: no row id, another one, or cloud off.
asio::awaitable<bool> cloud_config_changed(base::ConfigStore& config,
                                           const std::string& hub_row_id) {
  auto guard = co_await config.read();
  const auto& cloud = guard->cloud;
  // A missing row id counts as a change, and it is tested first because the comparison after it
  // dereferences the optional.
  co_return !cloud.hub_row_id || *cloud.hub_row_id != hub_row_id || !cloud.enabled;
}

// Rebuilds the mapping through a full ledger run. The caller's mapping is replaced only on
// success, so after a failed run the pull goes on with the previous one.
asio::awaitable<void> resync(JobChannelEnv& env, DeviceMapping& mapping,
                             const CloudContext& context) {
  auto fresh = co_await load_cloud_context(env.ledger.config);
  // Without a fresh snapshot the run uses the one the channel was started with.
  CloudContext ctx = fresh ? std::move(*fresh) : context;
  auto synced = co_await sync_device_ledger(env.ledger, std::move(ctx));
  if (synced) {
    mapping = std::move(synced->mapping);
  } else {
    lg().error(fmt::runtime(kChannelResyncFailed), synced.error());
  }
}

// One polling tick up to the configuration check.
asio::awaitable<void> poll_pass(JobChannelEnv& env, DeviceMapping& mapping,
                                const CloudClient& client, const CloudContext& context,
                                const std::string& hub_row_id, PollPassPlan plan) {
  if (plan.heartbeat) {
    co_await send_hub_heartbeat(env, client, hub_row_id);
    co_await touch_devices_last_seen(client, hub_row_id, *env.ledger.clock);
  }
  // Stands before the pull so that jobs of this same tick are already fetched with the new
  // mapping.
  if (plan.resync) co_await resync(env, mapping, context);
  co_await pull_jobs_to_end(env, client, mapping);
}

}  // namespace

std::string_view channel_end_name(ChannelEnd end) {
  return end == ChannelEnd::Finished ? "finished" : "elapsed";
}

asio::awaitable<void> run_polling_fallback(JobChannelEnv env, DeviceMapping mapping,
                                           CloudClient client, CloudContext context,
                                           std::string hub_row_id) {
  // The first pass has tick 1 and starts without a sleep.
  for (std::uint32_t tick = 1;; ++tick) {
    const PollPassPlan plan = poll_pass_plan(tick);
    constexpr base::LoopStep kStep{kCloudLogTarget, "job_polling"};
    (void)co_await base::run_loop_pass(kStep,
                                       poll_pass(env, mapping, client, context, hub_row_id, plan));
    // The check is outside the pass, whose result is dropped, so a normal end of the loop depends
    // on this test alone.
    if (plan.config_check && co_await cloud_config_changed(env.ledger.config, hub_row_id)) {
      lg().info("{}", kChannelConfigChanged);
      co_return;
    }
    // The interval counts from the end of a pass: with the default 3 s, a pass of 2 s gives 5 s
    // between starts.
    co_await env.ledger.clock->sleep(env.timings.poll_interval);
  }
}

asio::awaitable<void> run_job_channel(JobChannelEnv env, DeviceMapping mapping, CloudClient client,
                                      CloudContext context, std::string hub_row_id) {
  // The arguments are not moved here because the polling below still needs them.
  std::string ended = co_await run_realtime_jobs(env, client, mapping, hub_row_id);
  lg().warn(fmt::runtime(kChannelToPolling), ended);
  co_await run_polling_fallback(std::move(env), std::move(mapping), std::move(client),
                                std::move(context), std::move(hub_row_id));
}

asio::awaitable<ChannelEnd> run_job_channel_with_deadline(rt::Clock::time_point deadline,
                                                          JobChannelEnv env, DeviceMapping mapping,
                                                          CloudClient client, CloudContext context,
                                                          std::string hub_row_id) {
  // Refers to the clock object itself, so it stays valid after env is moved away below.
  rt::Clock& clock = *env.ledger.clock;
  // A deadline 2 s in the past gives zero instead of a negative wait.
  const rt::Clock::duration left = std::max(deadline - clock.now(), rt::Clock::duration::zero());
  auto channel = run_job_channel(std::move(env), std::move(mapping), std::move(client),
                                 std::move(context), std::move(hub_row_id));
  auto limit = clock.sleep(left);
  // The side that succeeds first cancels the other, but the operator returns only when both have
  // ended, so a job in hand delays the return past the deadline. An exception on one side does not
  // cancel the other.
  auto first = co_await (std::move(channel) || std::move(limit));
  co_return first.index() == 0 ? ChannelEnd::Finished : ChannelEnd::Elapsed;
}

}  // namespace hub::cloud
