#include "core/platform/hid.hpp"

#include <hidapi.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>

#include "core/platform/utf8.hpp"

namespace hub::platform::hid {
namespace {

static_assert(sizeof(wchar_t) == 4, "hidapi strings are read as UTF-32");

constexpr std::string_view kNoErrorText = "HID library reported no error text";

// The text of a call that failed. hidapi says "Success" when it failed without saying why
// (hidraw does so for a path that opens but is no hidraw node): that is no text either.
std::string error_text(const wchar_t* text) {
  if (text == nullptr || *text == L'\0' || std::wstring_view(text) == L"Success") {
    return std::string(kNoErrorText);
  }
  return wide_to_utf8(text);
}

std::optional<std::string> optional_text(const wchar_t* text) {
  if (text == nullptr) return std::nullopt;
  return wide_to_utf8(text);
}

class HidapiDevice final : public Device {
 public:
  explicit HidapiDevice(hid_device* dev) : dev_(dev) {}
  ~HidapiDevice() override { hid_close(dev_); }
  HidapiDevice(const HidapiDevice&) = delete;
  HidapiDevice& operator=(const HidapiDevice&) = delete;

  std::expected<Bytes, Error> read(std::size_t max, std::chrono::milliseconds limit) override {
    Bytes buffer(max);
    // A negative wait would block for ever in hidapi.
    const auto ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        limit.count(), 0, std::chrono::milliseconds::rep{INT_MAX}));
    const int n = hid_read_timeout(dev_, buffer.data(), buffer.size(), ms);
    if (n < 0) return std::unexpected(Error{error_text(hid_error(dev_))});
    buffer.resize(std::min(buffer.size(), static_cast<std::size_t>(n)));
    return buffer;
  }

 private:
  hid_device* dev_;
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
    return std::make_unique<HidapiDevice>(dev);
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
