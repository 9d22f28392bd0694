/*
 * Wires the hub's services together, starts the listener and shuts everything down. The
 * constructor builds the members in their declared order, later ones taking earlier ones, up to
 * the WebSocket server and the two runtimes. It starts neither the listener nor the loops:
 * start_ws_service spawns the one, and the two loop methods hand back awaitables for the caller to
 * run. These tasks use the Hub's own members and share its blocking pool, so stop() has to end
 * them before the members go.
 */
#include "app/hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

#include "app/build_info.hpp"
#include "core/base/config_file.hpp"
#include "core/base/log.hpp"
#include "core/cloud/cloud_bind.hpp"
#include "core/platform/dirs.hpp"
#include "core/print/print_actions.hpp"
#include "core/recording/cloud_sync.hpp"
#include "core/recording/cratescope_actions.hpp"
#include "core/recording/run_loop.hpp"
#include "core/rt/process.hpp"
#include "core/rt/task.hpp"
#include "core/scale/scale_actions.hpp"
#include "core/vision/camera_sync.hpp"
#include "core/vision/coverage_sync.hpp"
#include "core/vision/detect_actions.hpp"
#include "core/ws/action_table.hpp"
#include "core/ws/actions_hub.hpp"
#include "core/ws/dispatcher.hpp"

namespace hub::app {
namespace {

// The time limit that stop() gives the child processes to finish.
constexpr std::chrono::milliseconds kRecorderFinish{5000};

// Backends given in the options win over the system's. The result refers to the pool, so it must
// not outlive it.
print::PrintTaskEnv print_env(boost::asio::thread_pool& pool, const HubOptions& options) {
  print::PrintTaskEnv env{pool, options.usb ? options.usb : platform::usb::libusb_backend()};
  env.queues = options.print_queues ? options.print_queues : platform::print_queue::cups_backend();
  env.document_job_limit = options.document_job_limit;
  env.late_document_delete = options.late_document_delete;
  return env;
}

// Every action the endpoint knows. Areas not built yet answer "功能尚未启用" after the token
// check.
ws::ActionTable action_table(Hub& hub, ws::PairThrottle& throttle, bool lan_mode) {
  // Runs inside Hub's initializer list, while the Hub is only partly built. Only members declared
  // before ws_server_ may be used here, so a service whose actions are added must be declared
  // above it.
  ws::ActionTable table;
  ws::register_hub_actions(table, {hub.config(), throttle, build_info().version, lan_mode});
  cloud::register_cloud_actions(table, hub.config());
  print::register_print_actions(table, hub.print());
  scale::register_scale_actions(table, hub.scales());
  recording::register_cratescope_actions(table,
                                         {hub.config(), hub.cratescope(), hub.recorder_env()});
  vision::register_detect_actions(table, hub.detect());
  return table;
}

}  // namespace

Hub::Hub(base::HubConfig config, HubOptions options)
    : options_(std::move(options)),
      lan_mode_(config.hub.lan_mode),
      pool_(options_.blocking_threads),
      config_(config, pool_),  // a copy: the vision state below reads the value it came from
      diag_(platform::hub_home_dir(), config_, pool_),
      pair_throttle_(rt::system_clock()),
      print_(config_, events_, diag_, print_env(pool_, options_)),
      scales_(config_, events_, pool_,
              options_.hid ? options_.hid : platform::hid::hidapi_backend()),
      cratescope_(recording::new_cratescope_state()),
      recorder_env_(std::make_shared<recording::RecorderEnv>()),
      ingest_(vision::new_ingest_state(config)),
      detect_(vision::new_detect_runtime(base::hub_data_dir() / "vision-detect", ingest_, &pool_)),
      ws_server_(std::make_shared<ws::WsServer>(
          ws::Dispatcher(action_table(*this, pair_throttle_, lan_mode_), config_), config_, events_,
          diag_)),
      // A connection stays on one io thread: its events never hand over between threads.
      ws_runtime_(options_.ws_io_threads, pool_, rt::IoContexts::PerThread),
      cloud_runtime_(options_.cloud_io_threads, pool_) {
  // A plain pointer to a member, set in a shared object: whoever keeps the environment must not
  // use the pool after the Hub is gone.
  recorder_env_->pool = &pool_;
}

// Stops the tasks while every member still exists; a stop() called earlier does no harm.
Hub::~Hub() { stop(); }

void Hub::stop() {
  // The recorders close the segments they write while their runtime still reaps them; the
  // end of an io thread would kill them outright.
  rt::finish_children(kRecorderFinish);
  // The runtimes stop before the pool their tasks hand work to. Stopping the pool drops calls
  // still queued, and join waits for those already running, so a slow device call can hold up the
  // shutdown.
  ws_runtime_.stop();
  cloud_runtime_.stop();
  pool_.stop();
  pool_.join();
}

// Not a coroutine itself: the environment is put together at the call, and the loop runs only once
// the returned awaitable is awaited or spawned.
boost::asio::awaitable<void> Hub::recording_loop() {
  auto env = std::make_shared<recording::RunLoopEnv>();
  env->launch =
      recording::supervisor_launcher(cloud_runtime_.executor(), cratescope_, recorder_env_);
  // Captures `this`, so the Hub has to outlive the loop.
  env->sync = [this](recording::CloudSyncTarget target, base::CratescopeSection section) {
    return recording::run_cratescope_sync(std::move(target), std::move(section), cratescope_,
                                          pool_);
  };
  return recording::run_cratescope_loop(config_, cratescope_, std::move(env));
}

boost::asio::awaitable<void> Hub::vision_sync_loop() {
  vision::IngestIo io;
  io.pool = &pool_;
  // The sync loop and the supervisors it launches get the same executor, that of the cloud
  // runtime.
  const boost::asio::any_io_executor ex = cloud_runtime_.executor();
  vision::VisionSyncEnv env{config_, ingest_, pool_, ex,
                            vision::ingest_supervisor_launcher(ex, ingest_, io)};
  vision::CoverageEnv coverage;
  coverage.detect = detect_;
  // Clip cuts go to the blocking pool, not the cloud runtime's io threads (the outbox and the
  // pause list already do their file work there).
  auto workers = std::make_shared<vision::WorkerEnv>(*vision::default_worker_env());
  // Only this copy gets the Hub's pool; the default environment it was made from stays unchanged.
  workers->clip_pool = &pool_;
  coverage.workers = std::move(workers);
  env.coverage = vision::coverage_sync(std::move(coverage));
  return vision::run_vision_sync_loop(std::move(env));
}

print::PrintTaskEnv Hub::print_task_env() { return print_env(pool_, options_); }

void Hub::start_ws_service() {
  ws::WsServiceOptions ws = options_.ws;
  // An executor source set in the options is kept. Otherwise the runtime is asked again for each
  // executor needed, which can spread connections over its io threads. The change is made to a
  // local copy, so options_ stays as given.
  if (!ws.connection_executor) {
    ws.connection_executor = [&runtime = ws_runtime_] { return runtime.next_executor(); };
  }
  // The completion handler holds its own shared pointer, so the server is still there when the
  // service ends.
  boost::asio::co_spawn(ws_runtime_.executor(), ws::run_ws_service(ws_server_, lan_mode_, ws),
                        [server = ws_server_](std::exception_ptr e, std::error_code ec) {
                          // Both endings, a thrown exception and a returned error code, are
                          // reported through this one call.
                          ws::ws_service_ended(*server, std::move(e), ec);
                        });
}

}  // namespace hub::app
