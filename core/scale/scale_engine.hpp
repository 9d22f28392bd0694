#pragma once
// The open scales of the hub: a registry of at most four sessions, each read by a thread of
// its own, and the subscriptions through which consumers get their readings. Every operation
// here may block (device open, thread start, sleeps): async callers use a blocking pool.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/base/config.hpp"
#include "core/platform/hid.hpp"
#include "core/platform/wakeup.hpp"
#include "core/rt/broadcast.hpp"
#include "core/scale/scale_records.hpp"

namespace hub::scale {

inline constexpr std::size_t kMaxOpenScales = 4;
inline constexpr std::size_t kScaleEventCapacity = 32;
inline constexpr std::chrono::milliseconds kReadOncePoll{50};

inline constexpr std::string_view kScaleStatusReady = "ready";
inline constexpr std::string_view kScaleStatusError = "error";
inline constexpr std::string_view kScaleStatusOverload = "overload";

// A new status text of an open scale.
struct ScaleStatusChange {
  std::string status;
  friend bool operator==(const ScaleStatusChange&, const ScaleStatusChange&) = default;
};

// What an open scale broadcasts: a changed reading or a changed status.
using ScaleEvent = std::variant<ScaleReading, ScaleStatusChange>;

// Set once, by a reader thread that has closed its device.
class DeviceClosed {
 public:
  void set();
  // True when set within `limit`.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// How long a new open of a device waits for the reader of its previous session to let go.
inline constexpr std::chrono::milliseconds kPreviousReaderWait{2000};

// One open scale; shared by the registry, its subscriptions and its reader thread. The
// channel closes when the last of them lets go.
struct ScaleSession {
  rt::Sender<ScaleEvent> events = rt::Broadcast<ScaleEvent>::open(kScaleEventCapacity);
  std::mutex latest_mu;
  std::optional<ScaleReading> latest;  // the most recent reading, broadcast or not

  std::optional<ScaleReading> latest_reading() {
    std::lock_guard lock(latest_mu);
    return latest;
  }
  std::mutex status_mu;
  std::optional<std::string> status;  // none until the first change away from "ready"
  std::atomic<bool> stop{false};      // set once by the last release, through request_stop
  platform::Wakeup stop_raised;       // wakes a reader blocked on its device
  std::atomic<std::uint64_t> subscribers{0};

  void request_stop() {
    stop.store(true);
    stop_raised.raise();
  }
  std::shared_ptr<DeviceClosed> device_closed = std::make_shared<DeviceClosed>();
};

// The open scales by device id (compared exactly), and the HID bus their HID scales are on.
struct ScaleRegistry {
  // HID scales are opened on `hid_backend`.
  explicit ScaleRegistry(std::shared_ptr<platform::hid::Backend> hid_backend)
      : hid(std::move(hid_backend)) {}

  const std::shared_ptr<platform::hid::Backend> hid;
  // Held only to look at or change the maps: devices are opened and threads started outside
  // it, so a look-up never waits behind an open.
  std::mutex mu;
  std::condition_variable open_ended;  // an id left `opening`
  std::map<std::string, std::shared_ptr<ScaleSession>, std::less<>> sessions;
  // Ids whose device is being opened: they count against the limit, and a subscriber of one
  // waits for its open to end.
  std::set<std::string, std::less<>> opening;
  // Stopped sessions whose reader may still hold the device (a serial port is opened
  // exclusively), so that a quick reopen waits for it instead of finding the port busy.
  std::map<std::string, std::shared_ptr<DeviceClosed>, std::less<>> closing;
};

inline constexpr std::string_view kScaleNoResponseText =
    "电子秤没有回应：请确认秤已开机、线已插好，再重试";

// Failed(text), Busy(text) or NoResponse.
struct ScaleReadError {
  enum class Kind { Failed, Busy, NoResponse };
  Kind kind = Kind::Failed;
  std::string text;  // empty for NoResponse

  static ScaleReadError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static ScaleReadError busy(std::string text) { return {Kind::Busy, std::move(text)}; }
  static ScaleReadError no_response() { return {Kind::NoResponse, {}}; }

  // What the WebSocket reply and the UI show.
  std::string display_text() const {
    return kind == Kind::NoResponse ? std::string(kScaleNoResponseText) : text;
  }
  friend bool operator==(const ScaleReadError&, const ScaleReadError&) = default;
};

// One holder of an open scale; destroying it is the only way to unsubscribe. The last holder
// of a scale stops its reader and removes it from the registry.
class ScaleSubscription {
 public:
  ScaleSubscription() = default;
  ScaleSubscription(ScaleSubscription&& other) noexcept;
  ScaleSubscription& operator=(ScaleSubscription&& other) noexcept;
  ScaleSubscription(const ScaleSubscription&) = delete;
  ScaleSubscription& operator=(const ScaleSubscription&) = delete;
  ~ScaleSubscription();

  const std::string& device_id() const { return device_id_; }
  // Sees the events sent after the subscription was made.
  rt::Receiver<ScaleEvent>& receiver() { return *receiver_; }
  const std::shared_ptr<ScaleSession>& scale() const { return scale_; }
  explicit operator bool() const { return scale_ != nullptr; }

 private:
  friend std::expected<ScaleSubscription, ScaleReadError> subscribe_scale(
      const std::shared_ptr<ScaleRegistry>& registry, const base::ScaleEntry& entry);
  void release() noexcept;

  std::string device_id_;
  std::optional<rt::Receiver<ScaleEvent>> receiver_;
  std::shared_ptr<ScaleSession> scale_;
  std::shared_ptr<ScaleRegistry> registry_;
};

// Joins the open scale of the entry's device id, or opens it and starts its reader thread. A
// subscriber of a scale that is being opened waits for that open and joins it.
[[nodiscard]] std::expected<ScaleSubscription, ScaleReadError> subscribe_scale(
    const std::shared_ptr<ScaleRegistry>& registry, const base::ScaleEntry& entry);

// The latest reading of the open scale of that id; none when it is not open or has none.
std::optional<ScaleReading> latest_scale_reading(ScaleRegistry& registry,
                                                 std::string_view device_id);
// The stored status of the open scale of that id; none when it is not open or has none.
std::optional<std::string> scale_status_text(ScaleRegistry& registry, std::string_view device_id);
// True while the scale of that id is open (not while it is being opened).
bool scale_session_active(ScaleRegistry& registry, std::string_view device_id);

// A further receiver of the subscription's scale, from now on; not a subscriber itself.
rt::Receiver<ScaleEvent> subscribe_scale_stream(const ScaleSubscription& subscription);

// ---- for the reader thread

// The last broadcast reading: weight × 10 rounded, and the stable flag (unset at start).
struct LastPublished {
  std::int64_t key = 0;
  std::optional<bool> stable;
};

// weight_g × 10 rounded half away from zero, saturated to 64 bits; NaN gives 0.
std::int64_t scale_reading_key(double weight_g);

// Stores and broadcasts a status that differs from `last_status`.
void set_scale_status(ScaleSession& session, std::string& last_status, std::string_view status);
// Stores the reading; broadcasts it when its key or stable flag differ from `last_published`.
void publish_scale_reading(ScaleSession& session, LastPublished& last_published,
                           const ScaleReading& reading);

// The OS name of a reader thread: "scale-" + device id, cut to 15 bytes on a character border.
std::string scale_thread_os_name(std::string_view device_id);
// A thread name cut to the 15 bytes the OS keeps, on a character border.
std::string os_thread_name(std::string name);

}  // namespace hub::scale
