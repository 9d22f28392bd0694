/*
 * Answers the page's scale commands, either from the saved configuration or from the scale engine
 * in `s.scales`. Commands that change the configuration hold its write guard until the save has
 * finished, and pass on the save's result. Reads that need the engine are refused with a pending
 * text while `s.scales` is null. A live preview combines both sides: a configured entry is looked
 * up, a subscription opened, a watcher thread started, and the entry holding the subscription and
 * stop flag is then stored in `s.previews`.
 */
#include "app/commands/scale_commands.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <system_error>
#include <thread>

#include "app/commands/scale_preview.hpp"
#include "app/commands/ui_bridge.hpp"
#include "core/base/api_base.hpp"
#include "core/base/config_edit.hpp"
#include "core/base/config_file.hpp"
#include "core/base/json_record.hpp"
#include "core/platform/utf8.hpp"
#include "core/scale/hid_scale.hpp"
#include "core/scale/presets.hpp"
#include "core/scale/scale_records.hpp"
#include "core/scale/scale_service.hpp"
#include "core/scale/serial_scale.hpp"

namespace hub::commands {
namespace {

// The page's reading: weight_g, unit, stable in this order (the WebSocket one is sorted).
UiValue reading_json(const scale::ScaleReading& r) {
  // `o` writes straight into `out`, so the text is complete only after `end()`. A default
  // nlohmann::json object would sort the keys as stable, unit, weight_g.
  std::string out;
  base::JsonObjectWriter o(out);
  o.begin();
  base::write_f64(o.key("weight_g"), r.weight_g);
  base::write_json_string(o.key("unit"), r.unit);
  base::write_bool(o.key("stable"), r.stable);
  o.end();
  return UiValue::written(std::move(out));
}

// Shared by the test and probe reads. The caller must have checked `s.scales`, which is
// dereferenced here. The entry is taken by value so that the coroutine owns it while suspended.
boost::asio::awaitable<UiReply> read_entry(UiServices& s, base::ScaleEntry entry) {
  auto read = s.scales->read_once(std::move(entry), kScaleReadLimit);
  auto reading = co_await std::move(read);
  if (!reading) co_return std::unexpected(reading.error().display_text());
  co_return reading_json(*reading);
}

// Returns a copy of the first entry with this id, or nullopt. Because it is a copy, the
// configuration is let go when this coroutine ends, before the caller turns to the device.
boost::asio::awaitable<std::optional<base::ScaleEntry>> configured_scale(UiServices& s,
                                                                         std::string device_id) {
  auto config = co_await s.config.read();
  for (const auto& e : config->scales) {
    if (e.device_id == device_id) co_return e;
  }
  co_return std::nullopt;
}

}  // namespace

UiReply list_configured_scales(UiServices& s, const std::vector<ArgValue>&) {
  return record_value(s.config.read_blocking()->scales);
}

// HID scales come first, then serial ones. Without an engine the HID part is skipped, and the
// serial list is still returned instead of a refusal.
UiReply discover_scales(UiServices& s, const std::vector<ArgValue>&) {
  std::vector<scale::DiscoveredScale> found;
  if (s.scales) found = scale::discover_hid_scales(*s.scales->registry()->hid);
  auto serial = scale::discover_serial_scales();
  found.insert(found.end(), serial.begin(), serial.end());
  return record_value(found);
}

UiReply list_scale_presets(UiServices&, const std::vector<ArgValue>&) {
  return record_value(scale::cmd_list_scale_presets());
}

UiReply register_scale(UiServices& s, const std::vector<ArgValue>& args) {
  base::ScaleEntry entry = std::get<base::ScaleEntry>(args.at(0));
  // Trimming serves the check only: a name of two spaces is refused, but " A " is stored with its
  // spaces.
  if (base::trim_white_space(entry.device_id).empty() ||
      base::trim_white_space(entry.name).empty()) {
    return std::unexpected(std::string("秤的标识和名称不能为空"));
  }
  // Every family except "hid" needs a port, so an unfamiliar family with a blank port is refused
  // too.
  if (entry.family != "hid" && base::trim_white_space(entry.port).empty()) {
    return std::unexpected(std::string("串口秤必须选一个串口"));
  }
  // Taken only after the checks, so a refused entry never waits for the write guard. Edit and save
  // share one hold of it.
  auto config = s.config.write_blocking();
  base::upsert_scale(*config, std::move(entry));
  return saved_or_error(*config);
}

UiReply remove_scale(UiServices& s, const std::vector<ArgValue>& args) {
  auto config = s.config.write_blocking();
  base::remove_scale(*config, text_arg(args, 0));
  return saved_or_error(*config);
}

UiReply set_default_scale(UiServices& s, const std::vector<ArgValue>& args) {
  auto config = s.config.write_blocking();
  base::set_default_scale(*config, text_arg(args, 0));
  return saved_or_error(*config);
}

// Not a coroutine: the calling thread is held until the HID read returns. The argument goes to the
// reader directly, with no lookup among the configured scales.
UiReply read_scale_weight(UiServices& s, const std::vector<ArgValue>& args) {
  if (!s.scales) return std::unexpected(pending_text("cmd_read_scale_weight"));
  auto reading = scale::read_hid_scale_once(*s.scales->registry()->hid, text_arg(args, 0));
  if (!reading) return std::unexpected(reading.error().display_text());
  return reading_json(*reading);
}

boost::asio::awaitable<UiReply> scale_test_read(UiServices& s, std::vector<ArgValue> args) {
  if (!s.scales) co_return std::unexpected(pending_text("cmd_scale_test_read"));
  auto lookup = configured_scale(s, text_arg(args, 0));
  auto entry = co_await std::move(lookup);
  if (!entry) co_return std::unexpected(std::string(kScaleNotConfiguredText));
  auto read = read_entry(s, std::move(*entry));
  co_return co_await std::move(read);
}

// The entry comes from the page and is neither looked up nor saved, so settings can be tried
// before the scale is registered.
boost::asio::awaitable<UiReply> scale_probe_read(UiServices& s, std::vector<ArgValue> args) {
  if (!s.scales) co_return std::unexpected(pending_text("cmd_scale_probe_read"));
  auto read = read_entry(s, std::get<base::ScaleEntry>(args.at(0)));
  co_return co_await std::move(read);
}

boost::asio::awaitable<UiReply> start_scale_preview(UiServices& s, std::vector<ArgValue> args) {
  if (!s.scales || !s.previews) co_return std::unexpected(pending_text("cmd_start_scale_preview"));
  const std::string device_id = text_arg(args, 0);
  auto lookup = configured_scale(s, device_id);
  auto entry = co_await std::move(lookup);
  if (!entry) co_return std::unexpected(std::string(kScaleNotConfiguredText));
  auto subscribing = s.scales->subscribe(std::move(*entry));
  auto subscription = co_await std::move(subscribing);
  if (!subscription) co_return std::unexpected(subscription.error().display_text());

  // One flag with two owners, the thread and the map entry, so it stays valid whichever of them
  // ends first.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The new subscription holds the session open across the switch to the new thread.
  stop_scale_preview(*s.previews, device_id);
  // Counted before the thread exists, so the thread's own decrement can never come first and take
  // the count below zero.
  s.previews->running->fetch_add(1);
  try {
    // The detached thread may outlive this call, so it captures copies and shared pointers and
    // never `s`. The receiver is created here on the calling thread, while `subscription` is still
    // in place; it is moved away further down.
    std::thread([registry = s.scales->registry(), device_id, stop, emit = s.emit_event,
                 events = scale::subscribe_scale_stream(*subscription),
                 running = s.previews->running, period = s.preview_period]() mutable {
      const std::string name =
          scale::os_thread_name(std::string(kScalePreviewThreadPrefix) + device_id);
      pthread_setname_np(pthread_self(), name.c_str());
      run_scale_preview(registry, device_id, std::move(events), stop, emit, period);
      running->fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    // The thread body never ran, so its decrement is made up for here. The new subscription is
    // released on return, and the earlier preview of this device has already been stopped.
    s.previews->running->fetch_sub(1);
    co_return std::unexpected("预览线程启动失败：" + e.code().message());
  }
  put_scale_preview(*s.previews, device_id, {std::move(*subscription), std::move(stop)});
  co_return nlohmann::json();
}

// Replies null whether or not a preview was running, so stopping twice is harmless to the page.
UiReply stop_scale_preview(UiServices& s, const std::vector<ArgValue>& args) {
  if (s.previews) stop_scale_preview(*s.previews, text_arg(args, 0));
  return nlohmann::json();
}

}  // namespace hub::commands
