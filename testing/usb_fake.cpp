/*
 * Plays a USB bus in memory. A test sets up devices and queues transfer outcomes on the backend;
 * enumerate turns the devices into Device objects, open yields a handle, and bulk transfers on it
 * use up the queued outcomes. Backend, devices and handles share one State through a shared_ptr,
 * so they may be destroyed in any order. One mutex guards that state, and one condition variable
 * tells a waiting test that a transfer has stalled. The descriptor builders at the end do not
 * depend on the bus.
 */
#include "testing/usb_fake.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace hub::platform::usb {

struct FakeBackend::State {
  mutable std::mutex mu;
  // The _any variant is needed because std::condition_variable cannot wait with a stop_token.
  mutable std::condition_variable_any changed;
  std::vector<FakeDeviceSetup> devices;
  std::map<std::size_t, std::string> sysfs_names;
  std::optional<std::string> enumeration_error;
  std::deque<FakeTransfer> out_script;
  std::deque<FakeTransfer> in_script;
  std::vector<FakeWrite> writes;
  std::vector<std::string> events;
  std::size_t open_handles = 0;
  // Counts the stalls begun so far and never goes down, so wait_stalled(2) also returns when two
  // stalls came one after the other.
  std::size_t stalled = 0;

  // The caller must hold mu: the event list is changed here without locking.
  void note(std::string event) {
    events.push_back(std::move(event));
    changed.notify_all();
  }
};

namespace {

using State = FakeBackend::State;

class FakeHandle final : public DeviceHandle {
 public:
  FakeHandle(std::shared_ptr<State> state, std::size_t index)
      : state_(std::move(state)), index_(index) {}
  // Undoes the count made by open. The release is logged before the close, and only if a claim
  // succeeded.
  ~FakeHandle() override {
    std::lock_guard lock(state_->mu);
    if (claimed_) state_->note(fmt::format("release #{} interface {}", index_, *claimed_));
    state_->note(fmt::format("close #{}", index_));
    --state_->open_handles;
  }
  FakeHandle(const FakeHandle&) = delete;
  FakeHandle& operator=(const FakeHandle&) = delete;

  std::vector<Bytes> config_descriptors() override {
    std::lock_guard lock(state_->mu);
    return state_->devices[index_].configs;
  }

  std::expected<void, Error> claim_interface(std::uint8_t number) override {
    std::lock_guard lock(state_->mu);
    if (const auto& err = state_->devices[index_].claim_error) return std::unexpected(Error{*err});
    claimed_ = number;
    state_->note(fmt::format("claim #{} interface {}", index_, number));
    return {};
  }

  std::expected<void, TransferError> bulk_out(std::uint8_t endpoint, std::string_view data,
                                              std::chrono::milliseconds limit,
                                              std::stop_token stop) override {
    // Runs without the lock, as transfer takes the same non-recursive mutex itself. The data is
    // recorded afterwards, so a failed or cancelled write does not show up in writes().
    auto outcome = transfer(endpoint, state_->out_script, FakeTransfer::complete(), limit, stop);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    std::lock_guard lock(state_->mu);
    state_->writes.push_back({index_, endpoint, std::string(data)});
    state_->changed.notify_all();
    return {};
  }

  std::expected<std::string, TransferError> bulk_in(std::uint8_t endpoint, std::size_t length,
                                                    std::chrono::milliseconds limit,
                                                    std::stop_token stop) override {
    auto outcome = transfer(endpoint, state_->in_script, FakeTransfer::stall(), limit, stop);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // Cuts the text to the length asked for and drops the rest: "abcdef" read with length 4 gives
    // "abcd", and the next read takes the next script entry.
    outcome->resize(std::min(outcome->size(), length));
    return std::move(*outcome);
  }

 private:
  // The next scripted outcome: the delivered text, or the failure. A stall waits for the limit
  // or the stop request, whichever comes first.
  std::expected<std::string, TransferError> transfer(std::uint8_t endpoint,
                                                     std::deque<FakeTransfer>& script,
                                                     FakeTransfer unscripted,
                                                     std::chrono::milliseconds limit,
                                                     const std::stop_token& stop) {
    using Kind = TransferError::Kind;
    // Comes before the script is touched, so a refused transfer uses up no scripted outcome and
    // logs nothing.
    if (auto refused = refused_before_start(limit, stop)) return std::unexpected(*refused);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(state_->mu);
    FakeTransfer next = std::move(unscripted);
    if (!script.empty()) {
      next = std::move(script.front());
      script.pop_front();
    }
    switch (next.kind) {
      case FakeTransfer::Kind::Complete:
        return std::move(next.text);
      case FakeTransfer::Kind::Fail:
        return std::unexpected(TransferError{Kind::Failed, std::move(next.text)});
      case FakeTransfer::Kind::Stall:
        break;
    }
    ++state_->stalled;
    state_->changed.notify_all();
    // The predicate is never true, so notifications from other threads do not end the wait; the
    // deadline or a stop request does. The mutex is released meanwhile, so the test can still call
    // the backend.
    state_->changed.wait_until(lock, stop, deadline, [] { return false; });
    state_->note(fmt::format("cancel #{} 0x{:02X}", index_, endpoint));
    // The stop token decides the kind: with a limit of 100 ms, a stop at 40 ms gives Stopped, and
    // no stop gives TimedOut.
    return std::unexpected(
        TransferError{stop.stop_requested() ? Kind::Stopped : Kind::TimedOut, {}});
  }

  std::shared_ptr<State> state_;
  std::size_t index_;
  std::optional<std::uint8_t> claimed_;
};

// Keeps its own copy of the info from enumeration, but looks up the sysfs name and the open error
// in State at each call, so a name set later still shows.
class FakeDevice final : public Device {
 public:
  FakeDevice(std::shared_ptr<State> state, std::size_t index, DeviceInfo info)
      : state_(std::move(state)), index_(index), info_(std::move(info)) {}

  const DeviceInfo& info() const override { return info_; }
  std::string sysfs_name() const override {
    std::lock_guard lock(state_->mu);
    const auto it = state_->sysfs_names.find(index_);
    return it == state_->sysfs_names.end() ? std::string() : it->second;
  }

  std::expected<std::unique_ptr<DeviceHandle>, Error> open() override {
    std::lock_guard lock(state_->mu);
    if (const auto& err = state_->devices[index_].open_error) return std::unexpected(Error{*err});
    ++state_->open_handles;
    state_->note(fmt::format("open #{}", index_));
    return std::make_unique<FakeHandle>(state_, index_);
  }

 private:
  std::shared_ptr<State> state_;
  std::size_t index_;
  DeviceInfo info_;
};

}  // namespace

FakeBackend::FakeBackend() : state_(std::make_shared<State>()) {}
FakeBackend::~FakeBackend() = default;

std::size_t FakeBackend::add_device(FakeDeviceSetup setup) {
  std::lock_guard lock(state_->mu);
  state_->devices.push_back(std::move(setup));
  return state_->devices.size() - 1;
}

void FakeBackend::set_sysfs_name(std::size_t index, std::string name) {
  std::lock_guard lock(state_->mu);
  state_->sysfs_names[index] = std::move(name);
}

void FakeBackend::fail_enumeration(std::string error) {
  std::lock_guard lock(state_->mu);
  // Stays set, so each later enumerate fails with it.
  state_->enumeration_error = std::move(error);
}

void FakeBackend::script_out(FakeTransfer t) {
  std::lock_guard lock(state_->mu);
  state_->out_script.push_back(std::move(t));
}

void FakeBackend::script_in(FakeTransfer t) {
  std::lock_guard lock(state_->mu);
  state_->in_script.push_back(std::move(t));
}

std::vector<FakeWrite> FakeBackend::writes() const {
  std::lock_guard lock(state_->mu);
  return state_->writes;
}

std::vector<std::string> FakeBackend::events() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
}

std::size_t FakeBackend::open_handles() const {
  std::lock_guard lock(state_->mu);
  return state_->open_handles;
}

void FakeBackend::wait_stalled(std::size_t count) const {
  std::unique_lock lock(state_->mu);
  // Returns at once if enough stalls have already begun; otherwise it waits with no time limit.
  state_->changed.wait(lock, [&] { return state_->stalled >= count; });
}

std::expected<std::vector<std::unique_ptr<Device>>, Error> FakeBackend::enumerate() {
  std::lock_guard lock(state_->mu);
  // Noted before the error check, so failed enumerations appear in the events too.
  state_->note("enumerate");
  if (state_->enumeration_error) return std::unexpected(Error{*state_->enumeration_error});
  std::vector<std::unique_ptr<Device>> out;
  for (std::size_t i = 0; i < state_->devices.size(); ++i) {
    out.push_back(std::make_unique<FakeDevice>(state_, i, state_->devices[i].info));
  }
  return out;
}

Bytes endpoint_descriptor(std::uint8_t address, std::uint8_t attributes, std::uint8_t length) {
  Bytes d = {length, 5, address, attributes, 0x40, 0x00, 0x00};
  // Cuts or zero-pads to the declared length: 3 leaves {3, 5, address}, 9 adds two zero bytes.
  d.resize(length);
  return d;
}

Bytes config_descriptor(const std::vector<FakeInterface>& interfaces) {
  // Bytes 2 to 4 are placeholders for the total length and the interface count, filled in once the
  // rest is appended.
  Bytes raw = {9, 2, 0, 0, 0, 1, 0, 0x80, 50};
  std::uint8_t count = 0;
  for (const auto& itf : interfaces) {
    // Alternate settings belong to the same interface, so just setting 0 is counted: interface 0
    // with alternates 0 and 1 gives a count of 1.
    if (itf.alternate == 0) ++count;
    const Bytes header = {9,
                          4,
                          itf.number,
                          itf.alternate,
                          static_cast<std::uint8_t>(itf.endpoints.size()),
                          0x07,
                          0x01,
                          0x02,
                          0};
    raw.insert(raw.end(), header.begin(), header.end());
    for (const auto& ep : itf.endpoints) raw.insert(raw.end(), ep.begin(), ep.end());
  }
  // The total is little-endian: one interface with two 7-byte endpoints gives 9 + 9 + 14 = 32,
  // stored as 32, 0; a total of 300 would be 0x2C, 0x01.
  raw[2] = static_cast<std::uint8_t>(raw.size() & 0xFF);
  raw[3] = static_cast<std::uint8_t>(raw.size() >> 8);
  raw[4] = count;
  return raw;
}

}  // namespace hub::platform::usb
