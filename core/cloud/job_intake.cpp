/*
 * Connects the job channel to the injected job functions and sends the hub's heartbeat. A pull
 * receives a callback that wraps each row's execution in run_to_end, so cancellation cannot cut a
 * job off halfway.
 */
#include "core/cloud/job_intake.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/cloud/cloud_context.hpp"
#include "core/platform/http.hpp"
#include "core/rt/task.hpp"

namespace hub::cloud {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<void> run_job_to_end(const JobChannelEnv& env, CloudClient client,
                                     DeviceMapping mapping, json row) {
  asio::awaitable<void> job =
      env.jobs.execute(std::move(client), std::move(mapping), std::move(row));
  auto ex = co_await asio::this_coro::executor;
  co_await rt::run_to_end(ex, std::move(job));
}

asio::awaitable<void> pull_jobs_to_end(const JobChannelEnv& env, CloudClient client,
                                       DeviceMapping mapping) {
  // The callback keeps only this pointer, so env must outlive the pull; the caller ensures that by
  // awaiting it with env alive.
  const JobChannelEnv* at = &env;
  std::function<asio::awaitable<void>(CloudClient, DeviceMapping, json)> run =
      [at](CloudClient c, DeviceMapping m, json row) {
        return run_job_to_end(*at, std::move(c), std::move(m), std::move(row));
      };
  // The callback gets client and mapping as arguments from the pull instead of capturing copies.
  co_await env.jobs.pull(std::move(client), std::move(mapping), std::move(run));
}

asio::awaitable<void> send_hub_heartbeat(const JobChannelEnv& env, CloudClient client,
                                         std::string hub_row_id) {
  // The filter restricts the PATCH to the one row with this id.
  std::string query = "?id=eq." + platform::http::encode_query_value(hub_row_id);
  json body = {{"last_heartbeat_at", utc_rfc3339_millis(env.ledger.clock->system_now())}};
  std::optional<json> sent = std::move(body);
  std::string table = "lumaroks";
  (void)co_await rest_request(std::move(client), platform::http::Method::Patch, std::move(table),
                              std::move(query), std::move(sent));
}

}  // namespace hub::cloud
