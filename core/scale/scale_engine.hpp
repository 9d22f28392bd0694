#pragma once
// The scale engine's registry of open scales, the holder handle of one open scale and the error
// of opening or reading one. The engine itself (sessions, reader threads) fills these in.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace hub::scale {

// One open scale; shared by the registry, its subscriptions and its reader thread.
struct ScaleSession;

// The open scales by device id (compared exactly).
struct ScaleRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ScaleSession>, std::less<>> sessions;
};

// One holder of an open scale; releasing it is the only way to unsubscribe.
class ScaleSubscription {
 public:
  ScaleSubscription() = default;
  ScaleSubscription(ScaleSubscription&&) noexcept = default;
  ScaleSubscription& operator=(ScaleSubscription&&) noexcept = default;
  ScaleSubscription(const ScaleSubscription&) = delete;
  ScaleSubscription& operator=(const ScaleSubscription&) = delete;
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
};

}  // namespace hub::scale
