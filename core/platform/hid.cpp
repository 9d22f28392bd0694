#include "core/platform/hid.hpp"

#include <fcntl.h>
#include <hidapi.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/platform/utf8.hpp"

namespace hub::platform::hid {
namespace {

static_assert(sizeof(wchar_t) == 4, "hidapi strings are read as UTF-32");

constexpr std::string_view kGoneText = "the device is no longer there";
constexpr std::string_view kNoErrorText = "HID library reported no error text";

// The text of a call that failed. hidapi says "Success" when it failed without saying why
// (hidraw does so for a path that opens but is no hidraw node): that is no text either.
std::string error_text(const wchar_t* text) {
  if (text == nullptr || *text == L'\0' || std::wstring_view(text) == L"Success") {
    return std::string(kNoErrorText);
  }
  return wide_to_utf8(text);
}

std::string system_text(int code) {
  const char* description = strerrordesc_np(code);
  return description != nullptr ? description : "Unknown error " + std::to_string(code);
}

std::optional<std::string> optional_text(const wchar_t* text) {
  if (text == nullptr) return std::nullopt;
  return wide_to_utf8(text);
}

// Reads go to a descriptor of our own on the hidraw node, so that a wait can also watch a
// wake-up; hidapi's own handle stays open for what hidapi may need of it.
class HidapiDevice final : public Device {
 public:
  HidapiDevice(hid_device* dev, int fd) : dev_(dev), fd_(fd) {}
  ~HidapiDevice() override {
    if (fd_ >= 0) ::close(fd_);
    hid_close(dev_);
  }
  HidapiDevice(const HidapiDevice&) = delete;
  HidapiDevice& operator=(const HidapiDevice&) = delete;

  std::expected<Bytes, Error> read(std::size_t max, std::chrono::milliseconds limit) override {
    // A negative wait would block for ever.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(
        limit.count(), 0, std::chrono::milliseconds::rep{INT_MAX});
    if (fd_ >= 0) return read_hidraw(fd_, max, std::chrono::milliseconds(ms), -1);
    Bytes buffer(max);
    const int n = hid_read_timeout(dev_, buffer.data(), buffer.size(), static_cast<int>(ms));
    if (n < 0) return std::unexpected(Error{error_text(hid_error(dev_))});
    buffer.resize(std::min(buffer.size(), static_cast<std::size_t>(n)));
    return buffer;
  }

  std::expected<Bytes, Error> read_until(std::size_t max, int wake_fd) override {
    if (fd_ >= 0) return read_hidraw(fd_, max, std::nullopt, wake_fd);
    // No descriptor of our own: waits of a second, the wake-up looked at between them.
    for (;;) {
      auto report = read(max, std::chrono::seconds(1));
      if (!report || !report->empty()) return report;
      pollfd wake{wake_fd, POLLIN, 0};
      if (wake_fd >= 0 && ::poll(&wake, 1, 0) > 0) return Bytes{};
    }
  }

 private:
  hid_device* dev_;
  int fd_;
};

class HidapiBackend final : public Backend {
 public:
  std::expected<std::vector<DeviceInfo>, Error> enumerate() override {
    // hidapi keeps the text of its last global error in one shared slot: the call and the
    // reading of its text go together under the lock.
    std::lock_guard lock(mu_);
    if (auto started = start(); !started) return std::unexpected(std::move(started.error()));
    std::vector<DeviceInfo> out;
    // NULL is also what a machine without HID devices gives: that is no devices, not a failure.
    hid_device_info* list = hid_enumerate(0, 0);
    for (const hid_device_info* d = list; d != nullptr; d = d->next) {
      DeviceInfo info;
      info.path = d->path != nullptr ? d->path : "";
      info.vendor_id = d->vendor_id;
      info.product_id = d->product_id;
      info.usage_page = d->usage_page;
      info.usage = d->usage;
      info.serial_number = optional_text(d->serial_number);
      info.manufacturer = optional_text(d->manufacturer_string);
      info.product = optional_text(d->product_string);
      out.push_back(std::move(info));
    }
    hid_free_enumeration(list);
    return out;
  }

  std::expected<std::unique_ptr<Device>, Error> open(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (auto started = start(); !started) return std::unexpected(std::move(started.error()));
    hid_device* dev = hid_open_path(path.c_str());
    if (dev == nullptr) return std::unexpected(Error{error_text(hid_error(nullptr))});
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return std::make_unique<HidapiDevice>(dev, fd);
  }

 private:
  // Once per process; a failed start is tried again at the next use.
  std::expected<void, Error> start() {
    if (started_) return {};
    if (hid_init() != 0) return std::unexpected(Error{error_text(hid_error(nullptr))});
    started_ = true;
    return {};
  }

  std::mutex mu_;
  bool started_ = false;
};

}  // namespace

std::shared_ptr<Backend> hidapi_backend() {
  static const std::shared_ptr<Backend> instance = std::make_shared<HidapiBackend>();
  return instance;
}

std::expected<Bytes, Error> read_hidraw(int fd, std::size_t max,
                                        std::optional<std::chrono::milliseconds> limit,
                                        int wake_fd) {
  pollfd pfd[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const nfds_t count = wake_fd >= 0 ? 2 : 1;
  const int timeout = limit ? static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
                                  limit->count(), 0, std::chrono::milliseconds::rep{INT_MAX}))
                            : -1;
  for (;;) {
    const int ready = ::poll(pfd, count, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(Error{system_text(errno)});
    if (ready == 0) return Bytes{};
    if ((pfd[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (pfd[0].revents & POLLIN) == 0) {
      return std::unexpected(Error{std::string(kGoneText)});
    }
    if (pfd[0].revents == 0) return Bytes{};  // woken
    break;
  }
  Bytes buffer(max);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // No report is empty: nothing read is a node that went away.
    if (n == 0) return std::unexpected(Error{std::string(kGoneText)});
    if (n > 0) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Bytes{};
    return std::unexpected(Error{system_text(errno)});
  }
}

std::string wide_to_utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t w : text) {
    const auto cp = static_cast<char32_t>(w);
    const bool scalar = cp < 0xD800 || (cp > 0xDFFF && cp <= 0x10FFFF);
    append_utf8(out, scalar ? cp : char32_t{0xFFFD});
  }
  return out;
}

}  // namespace hub::platform::hid
