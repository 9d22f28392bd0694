#include "testing/hid_fake.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

namespace hub::platform::hid {

struct FakeBackend::State {
  // A queued read outcome: a report, or a library error text.
  using Item = std::variant<Bytes, std::string>;
  struct FakeDevice {
    DeviceInfo info;
    std::deque<Item> queue;
    std::size_t reads = 0;
    std::size_t opens = 0;
    std::size_t open_handles = 0;
  };

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::deque<FakeDevice> devices;  // references stay valid while devices are added
  std::optional<std::string> enumeration_error;
  std::map<std::string, std::string> open_errors;
  std::map<std::string, std::size_t> held;  // held paths, with the opens waiting on each
};

namespace {

using State = FakeBackend::State;

class FakeHandle final : public Device {
 public:
  FakeHandle(std::shared_ptr<State> state, std::size_t index)
      : state_(std::move(state)), index_(index) {}
  ~FakeHandle() override {
    std::lock_guard lock(state_->mu);
    --state_->devices[index_].open_handles;
    state_->changed.notify_all();
  }
  FakeHandle(const FakeHandle&) = delete;
  FakeHandle& operator=(const FakeHandle&) = delete;

  std::expected<Bytes, Error> read(std::size_t max, std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    return read_by(max, [&](std::unique_lock<std::mutex>& lock, const auto& ready) {
      return state_->changed.wait_until(lock, deadline, ready);
    });
  }

  // The wake-up is a descriptor: looked at every few milliseconds.
  std::expected<Bytes, Error> read_until(std::size_t max, int wake_fd) override {
    return read_by(max, [&](std::unique_lock<std::mutex>& lock, const auto& ready) {
      for (;;) {
        if (state_->changed.wait_for(lock, std::chrono::milliseconds(5), ready)) return true;
        pollfd wake{wake_fd, POLLIN, 0};
        if (wake_fd >= 0 && ::poll(&wake, 1, 0) > 0) return false;
      }
    });
  }

 private:
  // One counted read; `wait` waits for a queued item and says whether one came.
  template <typename Wait>
  std::expected<Bytes, Error> read_by(std::size_t max, Wait wait) {
    std::unique_lock lock(state_->mu);
    auto& dev = state_->devices[index_];
    ++dev.reads;
    state_->changed.notify_all();
    const auto ready = [&] { return !dev.queue.empty(); };
    if (!wait(lock, ready)) return Bytes{};
    State::Item next = std::move(dev.queue.front());
    dev.queue.pop_front();
    if (auto* error = std::get_if<std::string>(&next)) {
      return std::unexpected(Error{std::move(*error)});
    }
    auto& report = std::get<Bytes>(next);
    report.resize(std::min(report.size(), max));
    return std::move(report);
  }

  std::shared_ptr<State> state_;
  std::size_t index_;
};

}  // namespace

FakeBackend::FakeBackend() : state_(std::make_shared<State>()) {}
FakeBackend::~FakeBackend() = default;

std::size_t FakeBackend::add_device(DeviceInfo info) {
  std::lock_guard lock(state_->mu);
  state_->devices.push_back({std::move(info), {}, 0, 0, 0});
  return state_->devices.size() - 1;
}

void FakeBackend::fail_enumeration(std::optional<std::string> error) {
  std::lock_guard lock(state_->mu);
  state_->enumeration_error = std::move(error);
}

void FakeBackend::fail_open(const std::string& path, std::optional<std::string> error) {
  std::lock_guard lock(state_->mu);
  if (error) {
    state_->open_errors[path] = std::move(*error);
  } else {
    state_->open_errors.erase(path);
  }
}

void FakeBackend::push_report(std::size_t index, Bytes report) {
  std::lock_guard lock(state_->mu);
  state_->devices.at(index).queue.emplace_back(std::move(report));
  state_->changed.notify_all();
}

void FakeBackend::push_error(std::size_t index, std::string error) {
  std::lock_guard lock(state_->mu);
  state_->devices.at(index).queue.emplace_back(std::move(error));
  state_->changed.notify_all();
}

std::size_t FakeBackend::reads(std::size_t index) const {
  std::lock_guard lock(state_->mu);
  return state_->devices.at(index).reads;
}

bool FakeBackend::wait_reads(std::size_t index, std::size_t count,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  const auto& dev = state_->devices.at(index);
  return state_->changed.wait_for(lock, limit, [&] { return dev.reads >= count; });
}

void FakeBackend::hold_opens(const std::string& path) {
  std::lock_guard lock(state_->mu);
  state_->held.try_emplace(path, 0);
}

void FakeBackend::release_opens(const std::string& path) {
  std::lock_guard lock(state_->mu);
  state_->held.erase(path);
  state_->changed.notify_all();
}

bool FakeBackend::wait_held_opens(const std::string& path, std::size_t count,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, limit, [&] {
    auto it = state_->held.find(path);
    return it != state_->held.end() && it->second >= count;
  });
}

std::size_t FakeBackend::opens(std::size_t index) const {
  std::lock_guard lock(state_->mu);
  return state_->devices.at(index).opens;
}

std::size_t FakeBackend::open_handles(std::size_t index) const {
  std::lock_guard lock(state_->mu);
  return state_->devices.at(index).open_handles;
}

std::expected<std::vector<DeviceInfo>, Error> FakeBackend::enumerate() {
  std::lock_guard lock(state_->mu);
  if (state_->enumeration_error) return std::unexpected(Error{*state_->enumeration_error});
  std::vector<DeviceInfo> out;
  out.reserve(state_->devices.size());
  for (const auto& dev : state_->devices) out.push_back(dev.info);
  return out;
}

std::expected<std::unique_ptr<Device>, Error> FakeBackend::open(const std::string& path) {
  std::unique_lock lock(state_->mu);
  if (auto it = state_->held.find(path); it != state_->held.end()) {
    ++it->second;
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return !state_->held.contains(path); });
  }
  if (auto it = state_->open_errors.find(path); it != state_->open_errors.end()) {
    return std::unexpected(Error{it->second});
  }
  for (std::size_t i = 0; i < state_->devices.size(); ++i) {
    auto& dev = state_->devices[i];
    if (dev.info.path != path) continue;
    ++dev.opens;
    ++dev.open_handles;
    state_->changed.notify_all();
    return std::make_unique<FakeHandle>(state_, i);
  }
  return std::unexpected(Error{fmt::format("no HID device at {}", path)});
}

}  // namespace hub::platform::hid
