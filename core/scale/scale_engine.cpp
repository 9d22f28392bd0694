#include "core/scale/scale_engine.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "core/scale/frame.hpp"
#include "core/scale/hid_scale.hpp"
#include "core/scale/presets.hpp"
#include "core/scale/reader_loop.hpp"
#include "core/scale/serial_scale.hpp"

namespace hub::scale {
namespace {

constexpr std::string_view kThreadPrefix = "scale-";
// Linux thread names hold 15 bytes and the terminating zero.
constexpr std::size_t kOsThreadNameBytes = 15;

// Opens the device of `entry` and builds the reader's transport.
std::expected<ScaleTransport, ScaleReadError> open_transport(platform::hid::Backend& hid,
                                                             const base::ScaleEntry& entry) {
  if (entry.family == "hid") {
    auto device = open_hid_scale(hid, entry.device_id);
    if (!device) return std::unexpected(ScaleReadError::failed(device.error().display_text()));
    return HidTransport{std::move(*device)};
  }
  std::optional<ScaleSettings> settings;
  if (trim_text(entry.protocol) == kCustomAsciiCode) {
    settings = custom_ascii_settings(entry);
  } else {
    settings = resolve_preset_settings(entry.protocol, entry);
  }
  if (!settings) {
    return std::unexpected(ScaleReadError::failed(
        fmt::format("这台秤的协议设置无法识别（{}），请在 Hub 里重新选择协议", entry.protocol)));
  }
  auto port = open_serial_scale(entry.port, *settings);
  if (!port) {
    if (serial_open_busy(port.error())) {
      return std::unexpected(ScaleReadError::busy(fmt::format(
          "电子秤串口被其他程序占用了（{}），请先关掉占用它的程序再试", port.error().text)));
    }
    return std::unexpected(ScaleReadError::failed(port.error().display_text()));
  }
  // One second in the past, so a polling preset sends its first request at once.
  const auto last_poll = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  return SerialTransport{std::move(*settings), {}, last_poll, std::move(*port)};
}

void run_reader(std::string os_name, base::ScaleEntry entry, ScaleTransport transport,
                std::shared_ptr<ScaleSession> session) {
  pthread_setname_np(pthread_self(), os_name.c_str());
  scale_reader_loop(std::move(entry), std::move(transport), std::move(session));
}

// Opens the entry's device and starts the reader of a new session on it.
std::expected<std::shared_ptr<ScaleSession>, ScaleReadError> start_session(
    platform::hid::Backend& hid, const base::ScaleEntry& entry) {
  auto transport = open_transport(hid, entry);
  if (!transport) return std::unexpected(std::move(transport.error()));
  auto session = std::make_shared<ScaleSession>();
  try {
    std::thread(run_reader, scale_thread_os_name(entry.device_id), entry, std::move(*transport),
                session)
        .detach();
  } catch (const std::system_error& e) {
    return std::unexpected(
        ScaleReadError::failed(fmt::format("秤读数线程启动失败：{}", e.code().message())));
  }
  return session;
}

}  // namespace

// ---- subscriptions

void DeviceClosed::set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool DeviceClosed::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return set_; });
}

ScaleSubscription::ScaleSubscription(ScaleSubscription&& other) noexcept
    : device_id_(std::move(other.device_id_)),
      receiver_(std::move(other.receiver_)),
      scale_(std::move(other.scale_)),
      registry_(std::move(other.registry_)) {
  other.receiver_.reset();
}

ScaleSubscription& ScaleSubscription::operator=(ScaleSubscription&& other) noexcept {
  if (this != &other) {
    release();
    device_id_ = std::move(other.device_id_);
    receiver_ = std::move(other.receiver_);
    other.receiver_.reset();
    scale_ = std::move(other.scale_);
    registry_ = std::move(other.registry_);
  }
  return *this;
}

ScaleSubscription::~ScaleSubscription() { release(); }

void ScaleSubscription::release() noexcept {
  if (registry_ && scale_) {
    std::lock_guard lock(registry_->mu);
    if (scale_->subscribers.fetch_sub(1) == 1) {
      scale_->request_stop();
      // Only this session's entry: a newer one under the same id belongs to others.
      auto it = registry_->sessions.find(device_id_);
      if (it != registry_->sessions.end() && it->second == scale_) {
        registry_->sessions.erase(it);
        registry_->closing.insert_or_assign(device_id_, scale_->device_closed);
      }
    }
  }
  receiver_.reset();
  scale_.reset();
  registry_.reset();
  device_id_.clear();
}

std::expected<ScaleSubscription, ScaleReadError> subscribe_scale(
    const std::shared_ptr<ScaleRegistry>& registry, const base::ScaleEntry& entry) {
  std::unique_lock lock(registry->mu);
  std::shared_ptr<ScaleSession> session;
  for (;;) {
    if (auto it = registry->sessions.find(entry.device_id); it != registry->sessions.end()) {
      session = it->second;
      break;
    }
    if (registry->opening.contains(entry.device_id)) {
      // Joined once it is open; after a failed open this subscriber tries for itself.
      registry->open_ended.wait(lock);
      continue;
    }
    auto prev = registry->closing.find(entry.device_id);
    if (prev == registry->closing.end()) break;
    // The previous session's reader still ends its last read (1 s at most); others may use
    // the registry meanwhile, so the wait is outside the lock.
    auto closed = prev->second;
    lock.unlock();
    (void)closed->wait_for(kPreviousReaderWait);
    lock.lock();
    if (auto again = registry->closing.find(entry.device_id);
        again != registry->closing.end() && again->second == closed) {
      registry->closing.erase(again);
    }
  }
  if (!session) {
    if (registry->sessions.size() + registry->opening.size() >= kMaxOpenScales) {
      return std::unexpected(
          ScaleReadError::failed("同时使用的电子秤已达上限（4 台），请先关掉不用的秤"));
    }
    // The id holds its place while the device opens without the lock.
    registry->opening.insert(entry.device_id);
    lock.unlock();
    auto started = start_session(*registry->hid, entry);
    lock.lock();
    registry->opening.erase(entry.device_id);
    if (started) registry->sessions.emplace(entry.device_id, *started);
    registry->open_ended.notify_all();
    if (!started) return std::unexpected(std::move(started.error()));
    session = std::move(*started);
  }
  session->subscribers.fetch_add(1);
  ScaleSubscription subscription;
  subscription.device_id_ = entry.device_id;
  subscription.receiver_.emplace(session->events.subscribe());
  subscription.scale_ = std::move(session);
  subscription.registry_ = registry;
  return subscription;
}

std::optional<ScaleReading> latest_scale_reading(ScaleRegistry& registry,
                                                 std::string_view device_id) {
  std::lock_guard lock(registry.mu);
  auto it = registry.sessions.find(device_id);
  if (it == registry.sessions.end()) return std::nullopt;
  std::lock_guard cell(it->second->latest_mu);
  return it->second->latest;
}

std::optional<std::string> scale_status_text(ScaleRegistry& registry, std::string_view device_id) {
  std::lock_guard lock(registry.mu);
  auto it = registry.sessions.find(device_id);
  if (it == registry.sessions.end()) return std::nullopt;
  std::lock_guard cell(it->second->status_mu);
  return it->second->status;
}

bool scale_session_active(ScaleRegistry& registry, std::string_view device_id) {
  std::lock_guard lock(registry.mu);
  return registry.sessions.contains(device_id);
}

rt::Receiver<ScaleEvent> subscribe_scale_stream(const ScaleSubscription& subscription) {
  return subscription.scale()->events.subscribe();
}

// ---- for the reader thread

std::int64_t scale_reading_key(double weight_g) {
  const double scaled = std::round(weight_g * 10);  // halves away from zero
  if (std::isnan(scaled)) return 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // 2^63 is exact as a double; anything at or above it saturates.
  if (scaled >= 9223372036854775808.0) return kMax;
  if (scaled <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(scaled);
}

void set_scale_status(ScaleSession& session, std::string& last_status, std::string_view status) {
  if (status == last_status) return;
  last_status = std::string(status);
  {
    std::lock_guard lock(session.status_mu);
    session.status = last_status;
  }
  (void)session.events.send(ScaleStatusChange{last_status});
}

void publish_scale_reading(ScaleSession& session, LastPublished& last_published,
                           const ScaleReading& reading) {
  const std::int64_t key = scale_reading_key(reading.weight_g);
  {
    std::lock_guard lock(session.latest_mu);
    session.latest = reading;
  }
  if (last_published.stable == reading.stable && last_published.key == key) return;
  last_published = {key, reading.stable};
  (void)session.events.send(reading);
}

std::string scale_thread_os_name(std::string_view device_id) {
  return os_thread_name(fmt::format("{}{}", kThreadPrefix, device_id));
}

std::string os_thread_name(std::string name) {
  if (name.size() <= kOsThreadNameBytes) return name;
  std::size_t cut = kOsThreadNameBytes;
  // Back up to the first byte of a character.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  name.resize(cut);
  return name;
}

}  // namespace hub::scale
