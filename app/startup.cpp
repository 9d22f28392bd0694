/*
 * Brings the hub's services up in a fixed order and sends fatal errors through one log line.
 * start_services opens the log first so that later steps can report to it, then installs the
 * terminate handler, reads the configuration, builds the Hub and last spawns the cloud sync on the
 * Hub's own runtime. Errors it foresees end in fatal, which logs, prints and exits with 101; an
 * exception that nobody catches reaches on_terminate instead. cloud_sync_env hands the sync loops
 * pointers and references into the Hub, so the Hub must outlive them.
 */
#include "app/startup.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "app/build_info.hpp"
#include "app/throw_site.hpp"
#include "core/base/brand.hpp"
#include "core/base/config_file.hpp"
#include "core/base/log.hpp"
#include "core/cloud/cloud_sync.hpp"
#include "core/cloud/ledger_fallback.hpp"
#include "core/cloud/print_job.hpp"
#include "core/diag/diag_upload.hpp"
#include "core/platform/dirs.hpp"
#include "core/rt/task.hpp"
#include "core/vision/camera_backfill.hpp"
#include "core/ws/service.hpp"

namespace hub::app {
namespace {

spdlog::logger& lg() { return log::get("ternvale_lumarok"); }

// Null until install_fatal_handler runs. Install once only: a second call would store on_terminate
// here, and it would then call itself without end.
std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
  // Stays as the message when terminate was called with no current exception, for example by
  // destroying a joinable std::thread.
  std::string message = "（非字符串 panic payload）";
  if (auto e = std::current_exception()) message = rt::exception_text(e, message);
  log_panic(message, uncaught_throw_site());
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// The WebSocket port: 18443 unless a test sets TERNVALE_WS_PORT.
ws::WsServiceOptions ws_options() {
  ws::WsServiceOptions o;
  if (auto v = platform::env_text("TERNVALE_WS_PORT")) {
    char* end = nullptr;
    long port = std::strtol(v->c_str(), &end, 10);
    // The whole text must be a number in range: "19000" is taken, while "", "19000x", "0" and
    // "70000" leave the default port.
    if (end != v->c_str() && *end == '\0' && port > 0 && port < 65536) {
      o.port = static_cast<std::uint16_t>(port);
    }
  }
  return o;
}

// The supervisor over the hub's services: the real print-job executor and pull, and the loops
// whose areas exist (diagnostics upload, ledger fallback, recording, camera back-fill, vision
// camera sync).
cloud::CloudSyncEnv cloud_sync_env(Hub& hub) {
  cloud::LedgerEnv ledger{hub.config(), hub.blocking_pool()};
  // Copies of the lambda below share this one PrintJobEnv, which lives until the last copy is
  // gone.
  auto jobs = std::make_shared<cloud::PrintJobEnv>(
      cloud::PrintJobEnv{hub.config(), hub.diag(), hub.print_task_env()});
  cloud::JobIntake intake;
  intake.execute = [jobs](cloud::CloudClient c, cloud::DeviceMapping m, nlohmann::json row) {
    return cloud::execute_print_job(*jobs, std::move(c), std::move(m), std::move(row));
  };
  intake.pull = [](cloud::CloudClient c, cloud::DeviceMapping m, cloud::PrintJobRunner run) {
    return cloud::pull_queued_print_jobs(std::move(c), std::move(m), std::move(run));
  };
  cloud::CloudLoops loops;
  diag::DiagQueue* queue = &hub.diag();
  // These lambdas only make a loop when called; nothing runs yet. The ledger is captured by value,
  // the queue and the hub by address.
  loops.diag_upload = [queue] { return diag::run_diag_upload_loop(diag::DiagLink{*queue}); };
  loops.ledger_fallback = [ledger] { return cloud::run_ledger_fallback_loop(ledger); };
  loops.recording = [&hub] { return hub.recording_loop(); };
  loops.camera_backfill = [&hub] {
    return vision::run_camera_backfill_loop(
        vision::BackfillEnv{hub.config(), hub.cratescope(), hub.blocking_pool()});
  };
  loops.vision_sync = [&hub] { return hub.vision_sync_loop(); };
  return cloud::CloudSyncEnv{cloud::JobChannelEnv{ledger, std::move(intake)}, hub.diag(),
                             std::move(loops)};
}

}  // namespace

void log_panic(std::string_view message, std::string_view where) {
  lg().error("panic: {}（位置 {}）", message, where);
}

void install_fatal_handler() {
  prepare_throw_sites();
  g_previous_terminate = std::set_terminate(on_terminate);
}

void spawning_threads(const std::function<void()>& start, std::source_location where) {
  // Creating a thread fails with the error of pthread_create; std::thread and Asio's threads
  // report it each their own way.
  try {
    start();
  } catch (const std::system_error& e) {
    // Only EAGAIN, pthread_create's answer when threads or resources run out, is fatal here; other
    // errors go on to the caller. `where` is passed along so that the log names the caller's line,
    // not this one.
    if (e.code() != std::errc::resource_unavailable_try_again) throw;
    fatal("failed to spawn thread: " + e.code().message(), where);
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::system::errc::resource_unavailable_try_again) throw;
    fatal("failed to spawn thread: " + e.code().message(), where);
  }
}

void fatal(std::string message, std::source_location where) {
  const std::string location =
      fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
  log_panic(message, location);
  std::fprintf(stderr, "fatal error: %s (%s)\n", message.c_str(), location.c_str());
  // std::exit runs static destructors but does not unwind the stack, so a Hub held by a local in
  // start_services is not destroyed.
  std::exit(101);
}

std::unique_ptr<Hub> start_services(const std::function<void()>& after_banner) {
  // A hub without its log still starts; the reason goes to stderr.
  if (auto logging = log::init_logging(); !logging) {
    std::fprintf(stderr, "[hub] 日志初始化失败: %s\n", logging.error().c_str());
  }
  install_fatal_handler();
  // A background task that ends by an exception is reported in hub.log, not only on stderr.
  rt::set_task_failure_reporter(
      [](std::string_view what) { lg().error("后台任务异常结束: {}", what); });
  lg().info("Lumarok 启动，版本 v{}，日志：{}", build_info().version,
            log::log_file_path().string());
  if (after_banner) after_banner();

  auto loaded = base::load_hub_config();
  if (!loaded) fatal(fmt::format("加载本地配置失败: {}", loaded.error()));
  base::HubConfig config = std::move(*loaded);
  // The build decides the brand, whatever the file says. The file is written only when it differs,
  // and a failed write costs nothing now: the copy in memory is right and the next start tries
  // again.
  if (config.hub.brand != base::kBuildBrandId) {
    config.hub.brand = std::string(base::kBuildBrandId);
    if (auto saved = base::save_hub_config(config); !saved) {
      lg().warn("写入品牌标识失败（不影响启动）: {}", saved.error());
    }
  }
  log::set_debug_logging(config.hub.debug_logging);
  lg().info("配置加载完成：setup_done={}，已配对={}，已配置打印机 {} 台", config.hub.setup_done,
            config.hub.token_hash.has_value(), config.printers.size());

  HubOptions options;
  options.ws = ws_options();
  lg().info("WebSocket 服务线程启动");
  ws::raise_open_files_limit();
  std::unique_ptr<Hub> hub;
  // Runs once, as it moves the configuration out; anything that reads `config` must come before
  // this.
  spawning_threads([&] {
    hub = std::make_unique<Hub>(std::move(config), std::move(options));
    hub->start_ws_service();
  });
  lg().info("云同步线程启动");
  // The loops keep the address of *hub, which stays the same when the unique_ptr is returned to
  // the caller.
  rt::spawn(hub->cloud_runtime().executor(), cloud::run_cloud_sync(cloud_sync_env(*hub)));
  return hub;
}

}  // namespace hub::app
