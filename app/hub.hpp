#pragma once
// The composition root: every service of the hub, built once from the configuration, with the
// one blocking pool they share and the two service runtimes.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "core/base/config.hpp"
#include "core/base/config_store.hpp"
#include "core/base/version.hpp"
#include "core/camera/ingest_state.hpp"
#include "core/diag/diag_queue.hpp"
#include "core/platform/hid.hpp"
#include "core/platform/print_queue.hpp"
#include "core/platform/usb.hpp"
#include "core/print/print_service.hpp"
#include "core/recording/cratescope_state.hpp"
#include "core/recording/recorder.hpp"
#include "core/rt/runtime.hpp"
#include "core/scale/scale_service.hpp"
#include "core/vision/detect_runtime.hpp"
#include "core/ws/hub_event.hpp"
#include "core/ws/pair_throttle.hpp"
#include "core/ws/service.hpp"

namespace hub::app {

struct HubOptions {
  ws::WsServiceOptions ws;
  // Device calls wait on these threads: a scale read up to 30 s, with four scales open,
  // beside the print calls.
  std::size_t blocking_threads = 16;
  std::size_t ws_io_threads = 2;
  std::size_t cloud_io_threads = 2;
  // The device buses; none: the system's (libusb, hidapi).
  std::shared_ptr<platform::usb::Backend> usb;
  std::shared_ptr<platform::hid::Backend> hid;
  // The print queues; none: the CUPS server libcups would choose.
  std::shared_ptr<platform::print_queue::Backend> print_queues;
  // The document job's limit and how long a timed-out job's PDF is kept.
  std::chrono::milliseconds document_job_limit = std::chrono::seconds(120);
  std::chrono::milliseconds late_document_delete = std::chrono::seconds(300);
};

class Hub {
 public:
  explicit Hub(base::HubConfig config, HubOptions options = {});
  // Stops both runtimes (their tasks end) before any service goes.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Starts the WebSocket listener on the service runtime (all interfaces with lan_mode).
  void start_ws_service();
  // The recording run loop, which the cloud sync supervisor starts on the cloud runtime.
  [[nodiscard]] boost::asio::awaitable<void> recording_loop();
  // The vision camera sync over the ingest, its supervisors on the cloud runtime.
  [[nodiscard]] boost::asio::awaitable<void> vision_sync_loop();
  // Stops both runtimes and the blocking pool; idempotent.
  void stop();

  base::ConfigStore& config() { return config_; }
  ws::EventBus& events() { return events_; }
  diag::DiagQueue& diag() { return diag_; }
  print::PrintService& print() { return print_; }
  scale::ScaleService& scales() { return scales_; }
  const std::shared_ptr<recording::CratescopeState>& cratescope() { return cratescope_; }
  const std::shared_ptr<recording::RecorderEnv>& recorder_env() { return recorder_env_; }
  const std::shared_ptr<vision::DetectRuntime>& detect() { return detect_; }
  ws::WsServer& ws_server() { return *ws_server_; }
  rt::Runtime& ws_runtime() { return ws_runtime_; }
  rt::Runtime& cloud_runtime() { return cloud_runtime_; }
  boost::asio::thread_pool& blocking_pool() { return pool_; }
  // What print jobs run on (the cloud's as the local ones).
  print::PrintTaskEnv print_task_env();

 private:
  HubOptions options_;
  bool lan_mode_;
  // Declared in the order of building; released in reverse, the runtimes first.
  boost::asio::thread_pool pool_;
  base::ConfigStore config_;
  ws::EventBus events_;
  diag::DiagQueue diag_;
  ws::PairThrottle pair_throttle_;
  print::PrintService print_;
  scale::ScaleService scales_;
  std::shared_ptr<recording::CratescopeState> cratescope_;
  std::shared_ptr<recording::RecorderEnv> recorder_env_;
  std::shared_ptr<vision::IngestState> ingest_;
  std::shared_ptr<vision::DetectRuntime> detect_;
  std::shared_ptr<ws::WsServer> ws_server_;
  rt::Runtime ws_runtime_;
  rt::Runtime cloud_runtime_;
};

}  // namespace hub::app
