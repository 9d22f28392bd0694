#pragma once
// Turns the per-tick verdicts of the detectors into events with a lifecycle (persistence,
// recovery hold, aggregation window), and guards each camera-detector pair against event
// storms and flapping by suppressing it and asking once for its pause. Pure logic: the caller
// passes the tick's instant and owns the locking.
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hub::vision {

using EventInstant = std::chrono::system_clock::time_point;  // UTC, nanoseconds

inline constexpr std::size_t kEventRateLimit = 12;
inline constexpr std::size_t kEventFlapLimit = 30;
inline constexpr std::string_view kRateGuardReason = "事件频次异常（疑似故障）";
inline constexpr std::string_view kFlapGuardReason = "条件反复抖动（疑似机位/光影故障）";

struct EventKey {
  std::string camera_id;  // empty for recorder-level events
  std::string event_type;
  std::string entity_key;
  friend auto operator<=>(const EventKey&, const EventKey&) = default;
};

// Whole seconds.
struct EventTiming {
  std::uint64_t persistence = 0;
  std::uint64_t recovery_hold = 30;
  std::uint64_t aggregation_window = 300;
  friend bool operator==(const EventTiming&, const EventTiming&) = default;
};

struct EventInput {
  std::string category;
  std::string severity;
  std::string detector_code;
  std::string detector_version;
  std::string pack_version;
  std::optional<float> confidence;
  nlohmann::json details;
  bool shadow = false;
};

struct EventRecord {
  std::string event_id;
  std::string event_type;
  std::string category;
  std::string severity;
  std::string detector_code;
  std::string detector_version;
  std::string pack_version;
  std::string lifecycle;  // "triggered", "ongoing" or "recovered"
  std::optional<float> confidence;
  nlohmann::json detail;
  EventInstant started_at;
  EventInstant last_seen_at;
  std::optional<EventInstant> recovered_at;
  std::uint32_t trigger_count = 0;
  bool shadow = false;
};

namespace phase {
struct Idle {};
struct Pending {
  EventInstant since;
};
struct Active {
  EventRecord record;
  std::optional<EventInstant> clear_since;
};
struct Recovered {
  EventRecord record;
  EventInstant recovered_at;
};
struct Reopening {
  EventRecord record;
  EventInstant recovered_at;
  EventInstant since;
};
}  // namespace phase

using EventPhase =
    std::variant<phase::Idle, phase::Pending, phase::Active, phase::Recovered, phase::Reopening>;

struct KeyState {
  EventPhase phase;
  EventTiming timing;
};

struct EventGuard {
  std::map<EventKey, KeyState> states;
  std::map<std::string, std::deque<EventInstant>, std::less<>> event_times;
  std::map<std::string, std::deque<EventInstant>, std::less<>> flip_times;
  std::set<std::string, std::less<>> suppressed;
  std::set<std::string, std::less<>> auto_paused;
  std::size_t rate_limit = kEventRateLimit;
  std::size_t flap_limit = kEventFlapLimit;
};

namespace action {
struct Opened {
  EventRecord record;
};
struct Updated {
  EventRecord record;
};
struct Recovered {
  EventRecord record;
};
struct Reopened {
  EventRecord record;
};
struct AutoPause {
  std::string camera_id;
  std::string detector_code;
  std::string reason;
  friend bool operator==(const AutoPause&, const AutoPause&) = default;
};
}  // namespace action

using DetectAction = std::variant<action::Opened, action::Updated, action::Recovered,
                                  action::Reopened, action::AutoPause>;

// The record of an event action; none for AutoPause.
const EventRecord* action_record(const DetectAction& a);

EventGuard new_event_guard(std::size_t rate_limit, std::size_t flap_limit);

// Guard keys of the persisted pause list: suppressed from the start, never asked to pause again.
void seed_paused_keys(EventGuard& guard, const std::vector<std::string>& entries);

void set_event_timing(EventGuard& guard, const EventKey& key, const EventTiming& timing);

EventKey make_event_key(std::string_view camera_id, std::string_view event_type,
                        std::string_view entity_key);

// The camera id, "|" and the detector code.
std::string make_guard_key(std::string_view camera_id, std::string_view detector_code);

std::vector<DetectAction> update_event_state(EventGuard& guard, const EventKey& key, bool triggered,
                                             EventInstant now, const EventInput& input);

// {"entity_key": entity_key} merged with the members of an object, or with {"observation":
// details} for any other non-null value.
nlohmann::json with_entity_key(std::string_view entity_key, const nlohmann::json& details);

// Value equality where an integer never equals a float, whatever their values.
bool json_strictly_equal(const nlohmann::json& a, const nlohmann::json& b);

// The guard steps: each records `now` and tells whether the limit is passed.
bool count_recent_events(EventGuard& guard, std::string_view guard_key, EventInstant now);
bool count_recent_flips(EventGuard& guard, std::string_view guard_key, EventInstant now);
void suppress_and_pause(EventGuard& guard, std::string_view guard_key,
                        std::vector<DetectAction>& actions, std::string_view reason);

}  // namespace hub::vision
