/*
 * Finds USB devices through libusb, adds the text strings the kernel keeps in sysfs, and runs bulk
 * transfers on an opened device. libusb_backend() hands out one shared backend: SysfsStrings wraps
 * LibusbBackend, whose enumerate() yields devices, whose open() yields a handle on which an
 * interface is claimed before data is sent or read. Backend, devices and handles share one
 * Context, so libusb is shut down only after the last of them is gone. Both transfer directions go
 * through run_transfer, which owns the deadline and the stop handling. The descriptor parsers at
 * the end work on plain bytes and need no device.
 */
#include "core/platform/usb.hpp"

#include <fmt/format.h>
#include <libusb.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "core/platform/utf8.hpp"

namespace hub::platform::usb {
namespace {

constexpr std::uint8_t kDescriptorTypeInterface = 4;
constexpr std::uint8_t kDescriptorTypeEndpoint = 5;
// parse_config_descriptor starts a setting only from a descriptor at least this long, which also
// makes its reads of bytes 2 and 3 valid.
constexpr std::size_t kInterfaceDescriptorSize = 9;
constexpr std::size_t kConfigHeaderSize = 9;
// How long one wait for a cancelled transfer lasts before the wait is renewed.
constexpr auto kCancelWaitSlice = std::chrono::milliseconds(100);

std::string error_text(int code) { return libusb_strerror(code); }

// Takes bus and address from the device rather than a handle, so it also serves when libusb_open
// failed and there is no handle.
Error access_error(int code, libusb_device* dev) {
  return Error{
      access_failure_text(code, libusb_get_bus_number(dev), libusb_get_device_address(dev))};
}

// libusb's context for the process; devices and handles keep it alive.
class Context {
 public:
  // A factory, because a failed libusb_init has to come back as an Error and a constructor could
  // not return one.
  static std::expected<std::shared_ptr<Context>, Error> make() {
    libusb_context* ctx = nullptr;
    const int rc = libusb_init(&ctx);
    if (rc < 0) return std::unexpected(Error{error_text(rc)});
    return std::shared_ptr<Context>(new Context(ctx));
  }
  // Must run after every handle is closed and every device reference dropped; the shared pointers
  // held by devices and handles ensure that order.
  ~Context() { libusb_exit(ctx_); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  libusb_context* get() const { return ctx_; }

 private:
  explicit Context(libusb_context* ctx) : ctx_(ctx) {}
  libusb_context* ctx_;
};

struct TransferDeleter {
  void operator()(libusb_transfer* t) const { libusb_free_transfer(t); }
};
using TransferPtr = std::unique_ptr<libusb_transfer, TransferDeleter>;

// Called by libusb during event handling. user_data points at a local variable of run_transfer,
// which therefore must not return before this has run for a submitted transfer.
void LIBUSB_CALL mark_completed(libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; }

// A negative duration, from a deadline that has just passed, becomes zero, so the wait only polls.
// 2.5 seconds becomes {2, 500000}.
timeval to_timeval(std::chrono::steady_clock::duration d) {
  const auto us =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

// Expresses a transfer's final status in the wording used for libusb error codes. run_transfer
// asks for the cancelled text only if neither the deadline nor a stop request caused the
// cancellation.
std::string transfer_status_text(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_STALL:
      return error_text(LIBUSB_ERROR_PIPE);
    case LIBUSB_TRANSFER_NO_DEVICE:
      return error_text(LIBUSB_ERROR_NO_DEVICE);
    case LIBUSB_TRANSFER_OVERFLOW:
      return error_text(LIBUSB_ERROR_OVERFLOW);
    case LIBUSB_TRANSFER_CANCELLED:
      return "Transfer was cancelled";
    default:
      return error_text(LIBUSB_ERROR_IO);
  }
}

// Submits a filled transfer and handles events on this thread until it has completed. At the
// deadline or on a stop request it is cancelled, and the wait goes on until libusb hands it
// back: its buffer may not be freed while the kernel still holds it.
std::expected<void, TransferError> run_transfer(libusb_context* ctx, libusb_transfer* t,
                                                std::chrono::milliseconds limit,
                                                const std::stop_token& stop) {
  using Kind = TransferError::Kind;
  // Checked before submitting, so a stop that was already requested or a limit of zero or less
  // sends nothing.
  if (auto refused = refused_before_start(limit, stop)) return std::unexpected(*refused);
  int completed = 0;
  t->user_data = &completed;
  t->callback = mark_completed;
  t->timeout = 0;  // the deadline is kept here, so a stop and a time-out cancel alike
  // A transfer that was not accepted gets no callback, so waiting for `completed` here would never
  // end.
  if (const int rc = libusb_submit_transfer(t); rc < 0) {
    return std::unexpected(TransferError{Kind::Failed, error_text(rc)});
  }

  enum Cause : int { kNone, kDeadline, kStop };
  // Atomic because the stop callback may set it from another thread while this one checks the
  // deadline.
  std::atomic<int> cause{kNone};
  const auto cancel_for = [&](Cause why) {
    int none = kNone;
    // Only the first cause gets through the exchange, so the transfer is cancelled at most once,
    // and a stop arriving after the deadline does not change the reported reason.
    if (cause.compare_exchange_strong(none, why)) libusb_cancel_transfer(t);
  };
  const auto now = std::chrono::steady_clock::now();
  // Adding a very large limit, such as milliseconds::max(), to the current time would overflow the
  // clock. Such a limit is compared with the time left on the clock first and then means no
  // deadline in practice.
  const auto deadline = limit >= std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::time_point::max() - now)
                            ? std::chrono::steady_clock::time_point::max()
                            : now + limit;
  {
    // Runs on the requesting thread; libusb_cancel_transfer may be called from any thread
    // and wakes this one's event handling through the completion.
    std::stop_callback on_stop(stop, [&] { cancel_for(kStop); });
    while (completed == 0) {
      const auto at = std::chrono::steady_clock::now();
      // Event handling can return early for other reasons, so the clock is read again on each
      // round.
      if (cause.load() == kNone && at >= deadline) cancel_for(kDeadline);
      // The hour keeps a practically endless deadline within what a timeval can hold; the loop
      // simply waits again. With a limit of 250 ms, the first wait lasts at most 250 ms, then the
      // transfer is cancelled and the loop waits in slices of 100 ms until it is handed back.
      const auto wait =
          cause.load() == kNone
              ? std::min<std::chrono::steady_clock::duration>(deadline - at, std::chrono::hours(1))
              : std::chrono::steady_clock::duration(kCancelWaitSlice);
      timeval tv = to_timeval(wait);
      // Transfers on other handles share this context, so another thread may handle this one's
      // completion. Passing `completed` lets libusb notice that and return instead of sleeping on.
      libusb_handle_events_timeout_completed(ctx, &tv, &completed);
    }
  }
  switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return {};  // finished before the cancellation took hold: it was sent
    case LIBUSB_TRANSFER_TIMED_OUT:
      return std::unexpected(TransferError{Kind::TimedOut, {}});
    case LIBUSB_TRANSFER_CANCELLED:
      // libusb reports only that the transfer was cancelled; the recorded cause decides whether
      // the caller sees a stop or a time-out.
      if (cause.load() == kStop) return std::unexpected(TransferError{Kind::Stopped, {}});
      if (cause.load() == kDeadline) return std::unexpected(TransferError{Kind::TimedOut, {}});
      [[fallthrough]];
    default:
      return std::unexpected(TransferError{Kind::Failed, transfer_status_text(t->status)});
  }
}

// An open device with at most one claimed interface, kept until the handle is destroyed. The
// transfer calls block until libusb has given the transfer back, so none of their buffers outlives
// the call.
class LibusbHandle final : public DeviceHandle {
 public:
  // Takes over `h` and will close it. The device gets a reference of its own, so the handle stays
  // usable after the LibusbDevice that opened it is gone.
  LibusbHandle(std::shared_ptr<Context> ctx, libusb_device* dev, libusb_device_handle* h)
      : ctx_(std::move(ctx)), dev_(libusb_ref_device(dev)), h_(h) {}
  // The interface must be released while the handle is still open. The context member is destroyed
  // after this body, so libusb_exit cannot run before the close.
  ~LibusbHandle() override {
    if (claimed_) libusb_release_interface(h_, *claimed_);
    libusb_close(h_);
    libusb_unref_device(dev_);
  }
  LibusbHandle(const LibusbHandle&) = delete;
  LibusbHandle& operator=(const LibusbHandle&) = delete;

  // Asks the device for the raw bytes of each configuration. One that cannot be read is skipped,
  // so a position in the result need not equal the configuration's index; if the device descriptor
  // itself fails, the result is empty.
  std::vector<Bytes> config_descriptors() override {
    std::vector<Bytes> out;
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(dev_, &desc) < 0) return out;
    for (std::uint8_t i = 0; i < desc.bNumConfigurations; ++i) {
      if (auto raw = read_config(i)) out.push_back(std::move(*raw));
    }
    return out;
  }

  std::expected<void, Error> claim_interface(std::uint8_t number) override {
    // A second claim is refused as busy even for the same number, because only one claim is
    // remembered for release.
    if (claimed_) return std::unexpected(Error{error_text(LIBUSB_ERROR_BUSY)});
    if (const int rc = libusb_claim_interface(h_, number); rc < 0) {
      return std::unexpected(access_error(rc, dev_));
    }
    // Set only after success, so the destructor never releases an interface that was not claimed.
    claimed_ = number;
    return {};
  }

  std::expected<void, TransferError> bulk_out(std::uint8_t endpoint, std::string_view data,
                                              std::chrono::milliseconds limit,
                                              std::stop_token stop) override {
    // libusb takes the length as an int, so a larger size would be changed by the cast below.
    if (data.size() > static_cast<std::size_t>(INT_MAX)) {
      return std::unexpected(
          TransferError{TransferError::Kind::Failed, error_text(LIBUSB_ERROR_INVALID_PARAM)});
    }
    // The transfer owns its buffer for as long as libusb may read it.
    Bytes buffer(data.begin(), data.end());
    // Declared after the buffer, so the transfer is freed first. The 0 is the number of
    // isochronous packets, of which a bulk transfer has none.
    TransferPtr t(libusb_alloc_transfer(0));
    if (!t) {
      return std::unexpected(
          TransferError{TransferError::Kind::Failed, error_text(LIBUSB_ERROR_NO_MEM)});
    }
    // Callback, user data and timeout stay empty here because run_transfer fills them in before
    // submitting.
    libusb_fill_bulk_transfer(t.get(), h_, endpoint, buffer.data(), static_cast<int>(buffer.size()),
                              nullptr, nullptr, 0);
    return run_transfer(ctx_->get(), t.get(), limit, stop);
  }

  std::expected<std::string, TransferError> bulk_in(std::uint8_t endpoint, std::size_t length,
                                                    std::chrono::milliseconds limit,
                                                    std::stop_token stop) override {
    if (length > static_cast<std::size_t>(INT_MAX)) {
      return std::unexpected(
          TransferError{TransferError::Kind::Failed, error_text(LIBUSB_ERROR_INVALID_PARAM)});
    }
    Bytes buffer(length);
    TransferPtr t(libusb_alloc_transfer(0));
    if (!t) {
      return std::unexpected(
          TransferError{TransferError::Kind::Failed, error_text(LIBUSB_ERROR_NO_MEM)});
    }
    libusb_fill_bulk_transfer(t.get(), h_, endpoint, buffer.data(), static_cast<int>(length),
                              nullptr, nullptr, 0);
    auto done = run_transfer(ctx_->get(), t.get(), limit, stop);
    // After a stop, a time-out or a failure only the error goes back, even if some bytes had
    // already arrived.
    if (!done) return std::unexpected(std::move(done.error()));
    // A device may send less than was asked for: with a length of 64 and 20 bytes received, the
    // result is a string of 20 bytes, without the zeros behind them.
    const auto got = static_cast<std::size_t>(std::clamp(t->actual_length, 0, int(length)));
    return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }

 private:
  // Reads in two steps, because the full size is known only from the header: first 9 bytes, then
  // the whole configuration with its interfaces and endpoints.
  std::optional<Bytes> read_config(std::uint8_t index) {
    Bytes header(kConfigHeaderSize);
    int rc = libusb_get_descriptor(h_, LIBUSB_DT_CONFIG, index, header.data(),
                                   static_cast<int>(header.size()));
    // The total length sits in bytes 2 and 3, so a reply shorter than 4 bytes cannot be used.
    if (rc < 4) return std::nullopt;
    // Low byte first: 0x20 and 0x01 give 0x120, or 288 bytes.
    const std::size_t total = header[2] | (std::size_t{header[3]} << 8);
    // A device may state a total smaller than the header; the buffer then still holds 9 bytes.
    Bytes raw(std::max(total, kConfigHeaderSize));
    rc = libusb_get_descriptor(h_, LIBUSB_DT_CONFIG, index, raw.data(),
                               static_cast<int>(raw.size()));
    if (rc < 0) return std::nullopt;
    // Cut to what was delivered, so the parser does not meet zero padding in place of descriptors.
    raw.resize(static_cast<std::size_t>(rc));
    return raw;
  }

  std::shared_ptr<Context> ctx_;
  libusb_device* dev_;
  libusb_device_handle* h_;
  std::optional<std::uint8_t> claimed_;
};

// The raw handle belongs to the caller, who must close it; LibusbDevice::open passes it to a
// LibusbHandle for that.
std::expected<libusb_device_handle*, Error> open_device(libusb_device* dev) {
  libusb_device_handle* h = nullptr;
  if (const int rc = libusb_open(dev, &h); rc < 0) return std::unexpected(access_error(rc, dev));
  // A printer bound to the kernel's printer driver can still be claimed: the driver steps aside
  // while the interface is held and comes back when it is released.
  libusb_set_auto_detach_kernel_driver(h, 1);
  return h;
}

// Adds one entry per alternate setting, so a class can appear several times: an interface with two
// settings of class 7 adds 7 twice.
void append_interface_classes(const libusb_config_descriptor& config,
                              std::vector<std::uint8_t>& out) {
  for (int i = 0; i < config.bNumInterfaces; ++i) {
    const libusb_interface& itf = config.interface[i];
    for (int a = 0; a < itf.num_altsetting; ++a) out.push_back(itf.altsetting[a].bInterfaceClass);
  }
}

// Read from the descriptors the OS cached at enumeration, so no open handle is needed. Every
// configuration counts; when none can be read by index, the active one is tried.
std::vector<std::uint8_t> interface_classes(libusb_device* dev, std::uint8_t configurations) {
  std::vector<std::uint8_t> out;
  bool any = false;
  for (std::uint8_t i = 0; i < configurations; ++i) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(dev, i, &config) < 0) continue;
    // Records that a configuration was readable, not that it had interfaces, so an empty one still
    // keeps the fallback below from running.
    any = true;
    append_interface_classes(*config, out);
    libusb_free_config_descriptor(config);
  }
  if (!any) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &config) == 0) {
      append_interface_classes(*config, out);
      libusb_free_config_descriptor(config);
    }
  }
  return out;
}

// "B-P1.P2…" as the kernel names a device under /sys/bus/usb/devices; "usbB" for a root hub.
std::string sysfs_name_of(libusb_device* dev) {
  std::uint8_t ports[8];
  const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  const int bus = libusb_get_bus_number(dev);
  // A root hub has no port path, so its count is zero. Otherwise bus 3 with ports 1 and 4 gives
  // "3-1.4".
  if (n <= 0) return "usb" + std::to_string(bus);
  std::string name = std::to_string(bus) + "-";
  for (int i = 0; i < n; ++i) {
    if (i > 0) name += '.';
    name += std::to_string(ports[i]);
  }
  return name;
}

// One string attribute as the kernel shows it, without the line feed it ends with; none when
// the device has no such string.
std::optional<std::string> sysfs_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened means no string, while an empty file yields an empty string,
  // which counts as present.
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only one line feed is removed, so any that belong to the string itself remain.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // The bytes come from the device and need not be UTF-8; invalid ones are replaced, so callers
  // always get valid text.
  return is_valid_utf8(text) ? text : to_valid_utf8(text);
}

// Wraps another backend and completes the strings of its devices, leaving opening and naming to
// the wrapped objects.
class SysfsStrings final : public Backend {
 public:
  SysfsStrings(std::shared_ptr<Backend> inner, std::filesystem::path root)
      : inner_(std::move(inner)), root_(std::move(root)) {}

  std::expected<std::vector<std::unique_ptr<Device>>, Error> enumerate() override {
    auto devices = inner_->enumerate();
    if (!devices) return devices;
    // Each wrapper takes over the device it replaces, so the list keeps its order and length.
    for (auto& d : *devices) d = std::make_unique<Filled>(std::move(d), root_);
    return devices;
  }

 private:
  // Fills its own copy of the info once, at construction, so info() later reads no files and does
  // not show changes in sysfs.
  class Filled final : public Device {
   public:
    Filled(std::unique_ptr<Device> inner, const std::filesystem::path& root)
        : inner_(std::move(inner)), info_(inner_->info()) {
      // The result is not needed: without a matching folder the info stays as the inner device
      // gave it.
      fill_strings_from_sysfs(info_, inner_->sysfs_name(), root);
    }
    const DeviceInfo& info() const override { return info_; }
    std::expected<std::unique_ptr<DeviceHandle>, Error> open() override { return inner_->open(); }
    std::string sysfs_name() const override { return inner_->sysfs_name(); }

   private:
    // Must stay declared before info_, which is initialised by asking this device.
    std::unique_ptr<Device> inner_;
    DeviceInfo info_;
  };

  std::shared_ptr<Backend> inner_;
  std::filesystem::path root_;
};

// A device found by enumeration but not opened. It holds its own libusb reference, which keeps it
// valid after enumerate() frees the list it came from.
class LibusbDevice final : public Device {
 public:
  LibusbDevice(std::shared_ptr<Context> ctx, libusb_device* dev, DeviceInfo info)
      : ctx_(std::move(ctx)), dev_(libusb_ref_device(dev)), info_(std::move(info)) {}
  ~LibusbDevice() override { libusb_unref_device(dev_); }
  LibusbDevice(const LibusbDevice&) = delete;
  LibusbDevice& operator=(const LibusbDevice&) = delete;

  const DeviceInfo& info() const override { return info_; }
  std::string sysfs_name() const override { return sysfs_name_of(dev_); }

  std::expected<std::unique_ptr<DeviceHandle>, Error> open() override {
    auto h = open_device(dev_);
    if (!h) return std::unexpected(std::move(h.error()));
    // The new handle shares the context and takes its own device reference, so it does not depend
    // on this object's lifetime.
    return std::make_unique<LibusbHandle>(ctx_, dev_, *h);
  }

 private:
  std::shared_ptr<Context> ctx_;
  libusb_device* dev_;
  DeviceInfo info_;
};

class LibusbBackend final : public Backend {
 public:
  std::expected<std::vector<std::unique_ptr<Device>>, Error> enumerate() override {
    auto ctx = context();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    libusb_device** list = nullptr;
    // A negative count is itself the libusb error code.
    const ssize_t n = libusb_get_device_list((*ctx)->get(), &list);
    if (n < 0) return std::unexpected(Error{error_text(static_cast<int>(n))});
    std::vector<std::unique_ptr<Device>> out;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor desc{};
      // A device whose descriptor cannot be read is left out instead of failing the whole
      // enumeration.
      if (libusb_get_device_descriptor(list[i], &desc) < 0) continue;
      DeviceInfo info;
      info.vendor_id = desc.idVendor;
      info.product_id = desc.idProduct;
      info.device_class = desc.bDeviceClass;
      info.interface_classes = interface_classes(list[i], desc.bNumConfigurations);
      // The strings are the kernel's copies (with_sysfs_strings): nothing is sent to a device
      // here, and none is opened.
      out.push_back(std::make_unique<LibusbDevice>(*ctx, list[i], std::move(info)));
    }
    // The 1 also drops the list's reference to each device. Those wrapped above survive through
    // their own reference; the skipped ones are released here.
    libusb_free_device_list(list, 1);
    return out;
  }

 private:
  // Made on first use and kept; a failed libusb_init is tried again at the next enumeration.
  std::expected<std::shared_ptr<Context>, Error> context() {
    // Keeps two threads that enumerate for the first time at once from each creating a context.
    std::lock_guard lock(mu_);
    if (ctx_) return ctx_;
    auto made = Context::make();
    if (made) ctx_ = *made;
    return made;
  }

  std::mutex mu_;
  std::shared_ptr<Context> ctx_;
};

}  // namespace

// Starts from libusb's own text and adds the device node with advice only for refused access and a
// busy interface. Bus 1 and address 4 give /dev/bus/usb/001/004.
std::string access_failure_text(int code, std::uint8_t bus, std::uint8_t address) {
  std::string text = error_text(code);
  const std::string node = fmt::format("/dev/bus/usb/{:03}/{:03}", bus, address);
  if (code == LIBUSB_ERROR_ACCESS) {
    text += fmt::format(
        "（Linux：当前用户不能读写 {}；请用 sudo 运行安装目录里的 install.sh "
        "--install-udev-rule 装上 udev 规则，再重新插拔打印机）",
        node);
  } else if (code == LIBUSB_ERROR_BUSY) {
    text += fmt::format("（Linux：{} 的打印接口正被别的程序占用，例如 CUPS 的 USB 队列）", node);
  }
  return text;
}

// The stop is looked at first, so a call that is both stopped and out of time reports Stopped.
std::optional<TransferError> refused_before_start(std::chrono::milliseconds limit,
                                                  const std::stop_token& stop) {
  if (stop.stop_requested()) return TransferError{TransferError::Kind::Stopped, {}};
  if (limit <= std::chrono::milliseconds::zero()) {
    return TransferError{TransferError::Kind::TimedOut, {}};
  }
  return std::nullopt;
}

bool fill_strings_from_sysfs(DeviceInfo& info, std::string_view name,
                             const std::filesystem::path& sysfs_devices) {
  // The name must be a single folder name. A slash or ".." could lead out of sysfs_devices, and an
  // absolute path would replace it altogether when joined.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return false;
  }
  const std::filesystem::path folder = sysfs_devices / name;
  std::error_code ec;
  // The error-code form makes a missing or unreadable folder return false instead of throwing.
  if (!std::filesystem::is_directory(folder, ec)) return false;
  // Strings already present are kept and only the gaps are read. The function returns true for a
  // folder that exists, even if it supplied no string.
  if (!info.manufacturer) info.manufacturer = sysfs_text(folder / "manufacturer");
  if (!info.product) info.product = sysfs_text(folder / "product");
  if (!info.serial_number) info.serial_number = sysfs_text(folder / "serial");
  return true;
}

std::shared_ptr<Backend> with_sysfs_strings(std::shared_ptr<Backend> inner,
                                            std::filesystem::path sysfs_devices) {
  return std::make_shared<SysfsStrings>(std::move(inner), std::move(sysfs_devices));
}

std::shared_ptr<Backend> libusb_backend() {
  // Created once on first call, even when several threads call together, so all callers share one
  // backend and thereby one libusb context.
  static const std::shared_ptr<Backend> instance =
      with_sysfs_strings(std::make_shared<LibusbBackend>(), "/sys/bus/usb/devices");
  return instance;
}

// Walks the descriptors one after another by their length byte, collecting interface settings and
// the endpoints that follow each. Types it does not know, and the configuration header itself, are
// stepped over.
std::vector<InterfaceSetting> parse_config_descriptor(std::span<const std::uint8_t> raw) {
  std::vector<InterfaceSetting> settings;
  bool in_setting = false;
  std::size_t at = 0;
  while (at + 2 <= raw.size()) {
    const std::size_t length = raw[at];
    const std::uint8_t type = raw[at + 1];
    // A length below 2 would not get past the header, and 0 would loop forever; a length past the
    // end would read outside the buffer. What was found up to here is still returned.
    if (length < 2 || at + length > raw.size()) break;
    const auto desc = raw.subspan(at, length);
    if (type == kDescriptorTypeInterface) {
      // A short interface descriptor also closes the setting before it, so its endpoints are
      // dropped rather than added to the wrong interface.
      in_setting = length >= kInterfaceDescriptorSize;
      if (in_setting) settings.push_back({desc[2], desc[3], {}});
    } else if (type == kDescriptorTypeEndpoint && in_setting) {
      // Copies the whole descriptor, so the result stays valid after the input buffer is gone.
      settings.back().endpoints.emplace_back(desc.begin(), desc.end());
    }
    at += length;
  }
  return settings;
}

std::optional<std::string> string_descriptor_text(std::span<const std::uint8_t> raw) {
  if (raw.size() < 2 || raw[1] != LIBUSB_DT_STRING || raw[0] < 2) return std::nullopt;
  // The smaller of the stated length and the bytes present, so neither a long buffer nor a cut-off
  // one is read wrongly.
  const std::size_t end = std::min<std::size_t>(raw[0], raw.size());
  std::string out;
  std::size_t i = 2;
  const auto unit = [&](std::size_t at) -> char32_t { return raw[at] | (raw[at + 1] << 8); };
  // Needs both bytes of a unit, which keeps unit() in bounds and leaves out an odd last byte.
  while (i + 1 < end) {
    const char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < end) {
      const char32_t low = unit(i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 2;
        // Each half carries 10 bits: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD. Only that one unit is consumed, so the next
    // is examined afresh and may still start a valid pair.
    append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? char32_t{0xFFFD} : u);
  }
  return out;
}

}  // namespace hub::platform::usb
