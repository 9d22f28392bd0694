#pragma once
// The live weight previews of the scales block: one watcher thread per previewed scale that
// looks at the engine's latest reading and state whenever the scale broadcasts, and at least
// once a period, and pushes "scale-preview" when what the page shows would change. The map
// entry, not the thread, keeps the scale's session open.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/scale/scale_engine.hpp"
#include "core/scale/scale_records.hpp"

namespace hub::commands {

inline constexpr std::string_view kScalePreviewEvent = "scale-preview";
inline constexpr std::string_view kScalePreviewThreadPrefix = "scale-preview-";
// The engine broadcasts every reading and status a preview shows, so a preview wakes on those;
// this is only how long it may sleep before it looks again anyway, a safety net. A short period
// would wake every preview several times a second on a silent scale.
inline constexpr std::chrono::milliseconds kScalePreviewPeriod{60000};

// Sends one event to every page; false when it could not be sent.
using EmitEvent = std::function<bool(std::string_view event, const nlohmann::json& payload)>;

struct ScalePreviewEntry {
  scale::ScaleSubscription subscription;
  std::shared_ptr<std::atomic<bool>> stop;
};

// Managed state of the shell; empty at start.
struct ScalePreviews {
  std::mutex mu;
  std::map<std::string, ScalePreviewEntry, std::less<>> entries;
  // Preview threads still running (they outlive entries that were replaced or stopped).
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
};

// What the page would show differently: presence of a reading, its tenths of a gram and stable
// flag, and the state text.
struct PreviewKey {
  bool has_reading = false;
  std::int64_t tenths = 0;
  bool stable = false;
  std::optional<std::string> state;
  friend bool operator==(const PreviewKey&, const PreviewKey&) = default;
};

PreviewKey preview_key(const std::optional<scale::ScaleReading>& reading,
                       const std::optional<std::string>& state);
nlohmann::json preview_payload(std::string_view device_id,
                               const std::optional<scale::ScaleReading>& reading,
                               const std::optional<std::string>& state);

// The thread's loop: until `stop` is set or an emit fails. `events`, a receiver of the scale's
// channel, wakes it early; the stop wakes it through the entry's subscription (stop_entry).
void run_scale_preview(std::shared_ptr<scale::ScaleRegistry> registry, std::string device_id,
                       rt::Receiver<scale::ScaleEvent> events,
                       std::shared_ptr<std::atomic<bool>> stop, EmitEvent emit,
                       std::chrono::milliseconds period);

// Takes out the device's entry, if any, and stops it: the flag first, then the subscription.
void stop_scale_preview(ScalePreviews& previews, std::string_view device_id);

// Puts in a started preview; an entry that a concurrent start put in meanwhile is stopped.
void put_scale_preview(ScalePreviews& previews, const std::string& device_id,
                       ScalePreviewEntry entry);

}  // namespace hub::commands
