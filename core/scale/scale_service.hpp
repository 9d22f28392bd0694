#pragma once
// The scales of the hub as one service: the configured scales, the engine's open scales with
// their blocking calls on the blocking pool, and the hub-wide weight streams that push
// "scale.weight" and "device.status_changed". WebSocket actions and UI commands call the same
// operations here.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.hpp"
#include "core/platform/hid.hpp"
#include "core/rt/broadcast.hpp"
#include "core/rt/task.hpp"
#include "core/scale/scale_engine.hpp"

namespace hub::base {
class ConfigStore;
}
namespace hub::ws {
class EventBus;
}

namespace hub::scale {

// One configured scale and whether the engine holds it open now.
struct ConfiguredScale {
  base::ScaleEntry entry;
  bool open = false;
};

class ScaleService {
 public:
  // `config`, `events` and `blocking_pool` must outlive the service; HID scales are opened on
  // `hid`.
  ScaleService(base::ConfigStore& config, ws::EventBus& events,
               boost::asio::thread_pool& blocking_pool,
               std::shared_ptr<platform::hid::Backend> hid);
  // Ends every weight stream. The runtime that runs the streams must not be destroyed yet.
  ~ScaleService();
  ScaleService(const ScaleService&) = delete;
  ScaleService& operator=(const ScaleService&) = delete;

  // A copy of the first configured scale with exactly that id.
  [[nodiscard]] boost::asio::awaitable<std::optional<base::ScaleEntry>> find_configured(
      std::string device_id);
  // The configured scales in their order, each with whether it is open.
  [[nodiscard]] boost::asio::awaitable<std::vector<ConfiguredScale>> list();

  // The entry's scale's reading within `limit` (the held one at once); only the open runs on
  // the blocking pool.
  [[nodiscard]] boost::asio::awaitable<std::expected<ScaleReading, ScaleReadError>> read_once(
      base::ScaleEntry entry, std::chrono::milliseconds limit);
  // A subscription that keeps the entry's scale open (opened on the blocking pool).
  [[nodiscard]] boost::asio::awaitable<std::expected<ScaleSubscription, ScaleReadError>> subscribe(
      base::ScaleEntry entry);

  // Starts the hub-wide stream of the entry's scale, or counts one more start of it.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, ScaleReadError>> start_stream(
      base::ScaleEntry entry);
  // Counts one start of the device's stream down; the last one ends the stream.
  void stop_stream(std::string_view device_id);
  // The starts the device's stream counts now; 0 when it has none.
  std::uint64_t stream_starts(std::string_view device_id) const;

  // True while the engine holds the scale of that id open.
  bool is_open(std::string_view device_id) const;
  // The open scale's latest reading, broadcast or not (what the live preview polls).
  std::optional<ScaleReading> latest_reading(std::string_view device_id) const;
  // The open scale's stored status; none when it is not open or never left "ready".
  std::optional<std::string> status_text(std::string_view device_id) const;
  // The engine's registry, for watchers that may outlive the service (the live previews).
  const std::shared_ptr<ScaleRegistry>& registry() const { return registry_; }

 private:
  // Where the forwarders publish; closed when the service goes, so that a forwarder still
  // winding down never reaches the bus after.
  struct EventGate;

  // One streamed scale: kept open while `starts` is at least 1. Its forwarder ends with the
  // entry, so a stop and a new start never leave two forwarders behind.
  struct Stream {
    ScaleSubscription subscription;
    std::uint64_t starts = 0;
    rt::Task forwarder;
  };

  // Counts one more start of a registered stream; false when there is none.
  bool count_start(std::string_view device_id);
  // Turns a scale's events into pushes until the scale's channel closes or the task is aborted.
  static boost::asio::awaitable<void> forward(std::string device_id,
                                              rt::Receiver<ScaleEvent> events,
                                              std::shared_ptr<EventGate> gate);

  base::ConfigStore& config_;
  boost::asio::thread_pool& pool_;
  std::shared_ptr<ScaleRegistry> registry_;
  std::shared_ptr<EventGate> gate_;
  mutable std::mutex streams_mu_;
  std::map<std::string, Stream, std::less<>> streams_;
};

}  // namespace hub::scale
