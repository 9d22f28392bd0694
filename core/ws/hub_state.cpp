#include "core/ws/hub_state.hpp"

#include <unistd.h>

#include <array>
#include <utility>

#include "core/base/api_base.hpp"
#include "core/base/config_file.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/utf8.hpp"
#include "core/recording/cratescope_state.hpp"
#include "core/scale/scale_engine.hpp"
#include "core/vision/detect_runtime.hpp"
#include "core/vision/ingest_state.hpp"
#include "core/ws/actions.hpp"
#include "core/ws/pair_throttle.hpp"

namespace hub::ws {
namespace {

// The channel comes with its first sender only: a send while no connection listens reaches
// nobody.
rt::Sender<HubEvent> open_event_channel() { return rt::Broadcast<HubEvent>::open(64); }

}  // namespace

std::string_view ws_status_text(WsStatus status) {
  static constexpr std::array<std::string_view, 5> kTexts = {
      "starting", "running", "port_in_use_own", "port_in_use_other", "failed"};
  return kTexts[static_cast<std::size_t>(status)];
}

HubState::HubState(base::HubConfig cfg, rt::Clock& clock)
    : config(cfg),  // a copy: the vision state below reads the value it came from
      events(open_event_channel()),
      scales(std::make_shared<scale::ScaleRegistry>()),
      cratescope(recording::new_cratescope_state()),
      ingest(vision::new_ingest_state(cfg)),
      detect(vision::new_detect_runtime(base::hub_data_dir() / "vision-detect", ingest)),
      pair_throttle(std::make_unique<PairThrottle>(clock)) {}

HubState::~HubState() = default;

void HubState::set_ws_status(WsStatus status) {
  std::lock_guard lock(ws_status_mu_);
  ws_status_ = status;
}

WsStatus HubState::ws_status() const {
  std::lock_guard lock(ws_status_mu_);
  return ws_status_;
}

boost::asio::awaitable<rt::RwLock<base::HubConfig>::ReadGuard> read_hub_config(HubState& state) {
  co_return co_await state.config.read();
}

boost::asio::awaitable<rt::RwLock<base::HubConfig>::WriteGuard> write_hub_config(HubState& state) {
  co_return co_await state.config.write();
}

rt::RwLock<base::HubConfig>::ReadGuard read_hub_config_blocking(HubState& state) {
  return state.config.read_blocking();
}

rt::RwLock<base::HubConfig>::WriteGuard write_hub_config_blocking(HubState& state) {
  return state.config.write_blocking();
}

void stop_scale_stream(HubState& state, std::string_view device_id) {
  std::lock_guard lock(state.scale_streams_mu);
  auto it = state.scale_streams.find(device_id);
  if (it == state.scale_streams.end()) return;
  const std::uint64_t before = it->second.starts;
  it->second.starts = before > 0 ? before - 1 : 0;
  if (before >= 2) return;
  it->second.forwarder.abort();
  // Released under the streams lock: the release takes the registry lock after it.
  state.scale_streams.erase(it);
}

std::optional<std::string_view> param_text(const Request& request, std::string_view key) {
  if (!request.params || !request.params->is_object()) return std::nullopt;
  auto it = request.params->find(key);
  if (it == request.params->end() || !it->is_string()) return std::nullopt;
  return it->get_ref<const std::string&>();
}

std::string param_device_id(const Request& request) {
  return std::string(param_text(request, "device_id").value_or(""));
}

std::optional<std::string> resolve_camera_id(const base::HubConfig& config,
                                             const Request& request) {
  if (auto asked = param_text(request, "camera_id")) {
    const std::string_view id = base::trim_white_space(*asked);
    if (!id.empty()) return std::string(id);
  }
  // Stored ids are trimmed too: an id saved with blanks must still match its own camera.
  if (const auto& stored = config.cratescope.camera_id) {
    const std::string_view id = base::trim_white_space(*stored);
    if (!id.empty()) return std::string(id);
  }
  return std::nullopt;
}

CameraIdCheck check_camera_id(const std::optional<std::string>& registered,
                              std::string_view requested) {
  if (!registered) return CameraIdCheck::NoneRegistered;
  const std::string_view id = base::trim_white_space(*registered);
  if (id.empty()) return CameraIdCheck::NoneRegistered;
  return id == requested ? CameraIdCheck::Match : CameraIdCheck::Mismatch;
}

Response scale_error_reply(std::string_view id, const scale::ScaleReadError& error) {
  using Kind = scale::ScaleReadError::Kind;
  switch (error.kind) {
    case Kind::Busy:
      return ws_reply_error(id, ErrorCode::ScaleBusy, error.text);
    case Kind::NoResponse:
      return ws_reply_error_text(id, ErrorCode::ScaleTimeout, scale::kScaleNoResponseText);
    case Kind::Failed:
      break;
  }
  return ws_reply_error(id, ErrorCode::Internal, error.text);
}

std::string host_name() {
  if (auto v = platform::env_text("COMPUTERNAME")) return std::move(*v);
  if (auto v = platform::env_text("HOSTNAME")) return std::move(*v);
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) == 0) {
    const std::string_view name(buf);
    if (!name.empty() && platform::is_valid_utf8(name)) return std::string(name);
  }
  return "unknown";
}

}  // namespace hub::ws
