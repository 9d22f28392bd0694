#pragma once
// The one shared runtime state of the hub process, built once at start-up and shared by
// reference counting between the WebSocket service, the cloud sync and the desktop shell.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.hpp"
#include "core/diag/bundle_request.hpp"
#include "core/rt/broadcast.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/rwlock.hpp"
#include "core/rt/task.hpp"
#include "core/ws/envelope.hpp"
#include "core/ws/hub_event.hpp"
#include "core/ws/request.hpp"

namespace hub::scale {
class ScaleSubscription;  // the scale engine's holder handle
struct ScaleRegistry;     // the open scales
struct ScaleReadError;    // a failed scale open or read
}  // namespace hub::scale
namespace hub::recording {
struct CratescopeState;
}
namespace hub::vision {
struct IngestState;
struct DetectRuntime;
}  // namespace hub::vision

namespace hub::ws {

class PairThrottle;

// Status of the local WebSocket service; set once by the listener.
enum class WsStatus : std::uint8_t { Starting, Running, PortInUseOwn, PortInUseOther, Failed };
// "starting", "running", "port_in_use_own", "port_in_use_other", "failed".
std::string_view ws_status_text(WsStatus status);

// One streamed scale, hub-wide: kept open while `starts` is at least 1. Its forwarder is
// stopped with the entry, so a stop and a new start never leave two forwarders behind.
struct ScaleStreamEntry {
  std::unique_ptr<scale::ScaleSubscription> subscription;
  std::uint64_t starts = 0;
  rt::Task forwarder;
};

// The weight streams that requests on one connection started, one entry per start.
struct ConnectionStreams {
  std::mutex mu;
  std::vector<std::string> device_ids;
};

class HubState {
 public:
  // Builds the state from the loaded configuration (channel, vision, detection, recording).
  // `clock` times the pairing brake and must outlive the state.
  explicit HubState(base::HubConfig config, rt::Clock& clock = rt::system_clock());
  ~HubState();
  HubState(const HubState&) = delete;
  HubState& operator=(const HubState&) = delete;

  void set_ws_status(WsStatus status);
  WsStatus ws_status() const;

  // Members in their declared order, which is also the order of release.
  rt::RwLock<base::HubConfig> config;
  rt::Sender<HubEvent> events;
  std::mutex bundle_requests_mu;
  std::vector<diag::DiagBundleRequest> bundle_requests;
  std::shared_ptr<scale::ScaleRegistry> scales;
  std::mutex scale_streams_mu;
  std::map<std::string, ScaleStreamEntry, std::less<>> scale_streams;
  std::shared_ptr<recording::CratescopeState> cratescope;
  std::shared_ptr<vision::IngestState> ingest;
  std::shared_ptr<vision::DetectRuntime> detect;
  // Hub-wide, so guesses spread over connections count together.
  std::unique_ptr<PairThrottle> pair_throttle;

 private:
  mutable std::mutex ws_status_mu_;
  WsStatus ws_status_ = WsStatus::Starting;
};

// Shared (read) and exclusive (write) access to the live configuration, for async code.
boost::asio::awaitable<rt::RwLock<base::HubConfig>::ReadGuard> read_hub_config(HubState& state);
boost::asio::awaitable<rt::RwLock<base::HubConfig>::WriteGuard> write_hub_config(HubState& state);
// The same for threads that are not io threads (UI commands); refused on an io thread.
rt::RwLock<base::HubConfig>::ReadGuard read_hub_config_blocking(HubState& state);
rt::RwLock<base::HubConfig>::WriteGuard write_hub_config_blocking(HubState& state);

// Counts one stream start of the device down; the last one releases the stream.
void stop_scale_stream(HubState& state, std::string_view device_id);

// The text of params.device_id, else "" (no trimming).
std::string param_device_id(const Request& request);

// The camera an RTSP-secret request addresses: params.camera_id trimmed, else the recording
// section's camera_id trimmed, else none.
std::optional<std::string> resolve_camera_id(const base::HubConfig& config, const Request& request);

enum class CameraIdCheck { Match, NoneRegistered, Mismatch };
CameraIdCheck check_camera_id(const std::optional<std::string>& registered,
                              std::string_view requested);

// The error reply of a failed scale read or stream start: Failed is INTERNAL, Busy SCALE_BUSY,
// NoResponse SCALE_TIMEOUT, each with the error's display text.
Response scale_error_reply(std::string_view id, const scale::ScaleReadError& error);

// The machine name given in "hub.info": COMPUTERNAME, else HOSTNAME (set and valid UTF-8, even
// when empty), else the system's host name, else "unknown".
std::string host_name();

}  // namespace hub::ws
