#pragma once
// The vision camera sync: every 30 s the hub's rows of `vision_cameras` are pulled, each row's
// `credential_set` is made equal to whether the hub holds that camera's credential, and the
// cameras, credentials and [vision] settings are handed to the ingest, which keeps one
// supervisor per wanted camera and restarts one only when its fingerprint changed. The ONVIF
// clock results are written back into the cameras' rows.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/config_store.hpp"
#include "core/camera/ingest_io.hpp"
#include "core/camera/ingest_state.hpp"
#include "core/cloud/cloud_client.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/platform/http.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/task.hpp"

namespace hub::vision {

// Starts the supervisor of one source with the ring settings of the cycle.
using SupervisorLauncher =
    std::function<rt::Task(IngestSource, RingSettings, SharedStatus, StopFlag)>;

// The coverage and settings sync that follows a cycle: the cycle's client and context, the raw
// reply of the pull and the [vision] switch.
using CoverageSync = std::function<boost::asio::awaitable<void>(
    cloud::CloudClient, cloud::CloudContext, nlohmann::json, bool)>;

struct VisionSyncEnv {
  base::ConfigStore& config;
  std::shared_ptr<IngestState> ingest;
  boost::asio::thread_pool& pool;
  // Where the clock write-backs run, detached.
  boost::asio::any_io_executor executor;
  SupervisorLauncher launch;
  rt::Clock* clock = &rt::system_clock();
  // The HTTP client of each cycle's CloudClient; empty: one trusting the system store.
  std::function<platform::http::Client()> http{};
  // Empty until the coverage sync is built.
  CoverageSync coverage{};
};

// Real supervisors on `ex`, their waits and requests through `io`.
SupervisorLauncher ingest_supervisor_launcher(boost::asio::any_io_executor ex,
                                              std::shared_ptr<IngestState> ingest, IngestIo io);

// One cycle against the context's binding.
[[nodiscard]] boost::asio::awaitable<void> sync_vision_cameras(VisionSyncEnv env,
                                                               cloud::CloudContext ctx);

// The detached write-back of one clock result into its camera's row; a failure is logged.
void spawn_clock_check_write_back(boost::asio::any_io_executor ex, cloud::CloudClient client,
                                  std::string organization_id, rt::Clock& clock,
                                  ClockCheckResult result);

// Sleeps 30 s, then runs a cycle while the hub is bound; never returns.
[[nodiscard]] boost::asio::awaitable<void> run_vision_sync_loop(VisionSyncEnv env);

}  // namespace hub::vision
