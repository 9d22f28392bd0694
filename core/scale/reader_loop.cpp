#include "core/scale/reader_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "core/base/log.hpp"
#include "core/scale/frame.hpp"
#include "core/scale/hid_scale.hpp"
#include "core/scale/serial_scale.hpp"

namespace hub::scale {
namespace {

constexpr std::string_view kLogTarget = "scale_engine";

spdlog::logger& lg() { return log::get(kLogTarget); }

// The loop-local state both transports share.
struct ReaderState {
  ScaleSession& session;
  std::string last_status{kScaleStatusReady};
  LastPublished last_published;
  unsigned failures = 0;

  void reading(const ScaleReading& r) {
    set_scale_status(session, last_status, kScaleStatusReady);
    publish_scale_reading(session, last_published, r);
    failures = 0;
  }
  // Counts a failure; the one that completes a streak warns once and sets "error".
  template <typename... Args>
  void failure(fmt::format_string<Args...> warning, Args&&... args) {
    if (++failures != kMaxConsecutiveFailures) return;
    lg().warn(warning, std::forward<Args>(args)...);
    set_scale_status(session, last_status, kScaleStatusError);
  }
};

void hid_pass(HidTransport& t, ReaderState& st) {
  // A silent scale costs nothing: the read waits for a report or the stop.
  auto report = read_hid_report(*t.device, st.session.stop_raised.fd());
  if (!report) {
    const HidScaleError& e = report.error();
    // Woken: the loop looks at the stop flag.
    if (e.kind == HidScaleError::Kind::Timeout) return;
    st.failure("HID 秤读取连续失败: {}", e.display_text());
    std::this_thread::sleep_for(kReadErrorSleep);
    return;
  }
  auto reading = parse_hid_report(*report);
  if (reading) {
    st.reading(*reading);
  } else {
    st.failure("HID 秤连续解析失败: {}", reading.error().display_text());
  }
}

void poll_if_due(SerialTransport& t) {
  if (!t.settings.poll) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - t.last_poll < std::chrono::milliseconds(t.settings.poll->interval_ms)) return;
  if (auto w = write_serial_request(t.port, t.settings.poll->command); !w) {
    lg().warn("向秤发送请求失败: {}", w.error().text);
  }
  t.last_poll = std::chrono::steady_clock::now();
}

void frame_loop(SerialTransport& t, ReaderState& st) {
  for (;;) {
    auto found = t.settings.find_frame(t.buffer);
    if (!found) return;
    if (found->consumed == 0) {
      lg().warn("秤 framer 返回 consumed=0（预设 {}），清缓冲防死循环", t.settings.code);
      t.buffer.clear();
      return;
    }
    t.buffer.erase(0, std::min(found->consumed, t.buffer.size()));
    if (found->frame.empty()) continue;
    const ParseOutcome outcome = t.settings.parse_frame(found->frame, t.settings.unit_hint);
    if (const auto* r = std::get_if<ScaleReading>(&outcome)) {
      st.reading(*r);
    } else if (std::holds_alternative<Overload>(outcome)) {
      set_scale_status(st.session, st.last_status, kScaleStatusOverload);
    } else if (const auto* e = std::get_if<ParseError>(&outcome)) {
      st.failure("串口秤连续解析失败（预设 {}）: {}", t.settings.code, e->text);
    }
  }
}

// How long the reader may wait for bytes: until a polling preset's next request is due, else
// for as long as the scale stays silent (a stop wakes it).
std::optional<std::chrono::milliseconds> serial_wait(const SerialTransport& t) {
  if (!t.settings.poll) return std::nullopt;
  const auto due = t.last_poll + std::chrono::milliseconds(t.settings.poll->interval_ms);
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

void serial_pass(SerialTransport& t, ReaderState& st) {
  poll_if_due(t);
  char chunk[kSerialChunkBytes];
  auto n =
      read_serial_chunk(t.port, chunk, sizeof chunk, serial_wait(t), st.session.stop_raised.fd());
  if (!n) {
    st.failure("串口秤读取连续失败: {}", n.error().display_text());
    std::this_thread::sleep_for(kReadErrorSleep);
    return;
  }
  if (*n == 0) {
    if (!st.session.stop.load()) std::this_thread::sleep_for(kEmptyReadSleep);
    return;
  }
  t.buffer.append(chunk, *n);
  frame_loop(t, st);
}

}  // namespace

void scale_reader_loop(base::ScaleEntry entry, ScaleTransport transport,
                       std::shared_ptr<ScaleSession> session) {
  ReaderState st{*session, std::string(kScaleStatusReady), {}, 0};
  while (!session->stop.load()) {
    if (auto* hid = std::get_if<HidTransport>(&transport)) {
      hid_pass(*hid, st);
    } else {
      serial_pass(std::get<SerialTransport>(transport), st);
    }
  }
  lg().info("秤读数线程退出（订阅归零）");
  // The device closes before the session goes, so a new session can open it at once.
  transport = HidTransport{};
  session->device_closed->set();
  session.reset();
  (void)entry;
}

}  // namespace hub::scale
