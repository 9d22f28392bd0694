/*
 * Runs a small state machine for each event key. An update takes the key's phase, hands it to a
 * short-lived Step together with the tick's verdict, and stores the phase that comes back, while
 * the changes worth reporting collect as actions in order. Openings and flips are also counted per
 * camera and detector, across event types and entities; once a count passes its limit the pair is
 * suppressed and its later updates return nothing. All lasting state lives in the EventGuard the
 * caller passes in.
 */
#include "core/vision/event_state.hpp"

#include <utility>

#include "core/base/tokens.hpp"

namespace hub::vision {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

std::int64_t whole_seconds_since(EventInstant from, EventInstant now) {
  return duration_cast<seconds>(now - from).count();  // truncates toward zero
}

// Compared unsigned, so a clock set back (negative elapsed time) passes every limit.
std::uint64_t elapsed(EventInstant from, EventInstant now) {
  return static_cast<std::uint64_t>(whole_seconds_since(from, now));
}

// Drops aged entries from the front, adds `now`, then tells whether more than `limit` remain: with
// a limit of 12, the thirteenth event in the window is the first to return true. The age is signed
// here, so entries stamped before the clock was set back still count.
bool count_recent(std::deque<EventInstant>& queue, EventInstant now, std::int64_t max_age,
                  std::size_t limit) {
  while (!queue.empty() && whole_seconds_since(queue.front(), now) >= max_age) queue.pop_front();
  queue.push_back(now);
  return queue.size() > limit;
}

std::deque<EventInstant>& queue_for(
    std::map<std::string, std::deque<EventInstant>, std::less<>>& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), std::deque<EventInstant>{}).first;
  return it->second;
}

// One update of one key; the table of transitions, with the guards where they apply.
class Step {
 public:
  Step(EventGuard& guard, const EventKey& key, std::string_view guard_key, EventInstant now,
       const EventInput& input, const EventTiming& timing)
      : guard_(guard), key_(key), guard_key_(guard_key), now_(now), input_(input), t_(timing) {}

  EventPhase run(EventPhase phase, bool triggered) {
    return std::visit([&](auto& p) { return on(std::move(p), triggered); }, phase);
  }

  std::vector<DetectAction> take_actions() { return std::move(actions_); }

 private:
  EventPhase on(phase::Idle, bool triggered) {
    if (!triggered) return phase::Idle{};
    return start_or_wait();
  }

  EventPhase on(phase::Pending p, bool triggered) {
    if (!triggered) {
      // A condition that ends before persistence is reached opens no event, yet it counts as a
      // flip, so constant flicker still trips the flap guard.
      flip();
      return phase::Idle{};
    }
    if (elapsed(p.since, now_) >= t_.persistence) return open(p.since);
    return p;
  }

  EventPhase on(phase::Active p, bool triggered) {
    if (triggered) return refresh(std::move(p));
    // The first clear tick starts the hold and later ones keep that start. With a hold of 30 s,
    // clear at 100 s and still clear at 130 s gives recovered_at 100, not 130; a hold of 0
    // recovers on the first clear tick.
    const EventInstant c = p.clear_since.value_or(now_);
    if (elapsed(c, now_) >= t_.recovery_hold) {
      p.record.lifecycle = "recovered";
      p.record.recovered_at = c;
      actions_.emplace_back(action::Recovered{p.record});
      return phase::Recovered{std::move(p.record), c};
    }
    p.clear_since = c;
    return p;
  }

  EventPhase on(phase::Recovered p, bool triggered) {
    if (!triggered) return p;
    // Counted from the first clear tick, so the hold is already part of the window: with 30 s and
    // 300 s, about 270 s remain after the Recovered action. Exactly 300 s still reopens the old
    // event.
    if (elapsed(p.recovered_at, now_) > t_.aggregation_window) return start_or_wait();
    if (t_.persistence == 0) return reopen(std::move(p.record));
    return phase::Reopening{std::move(p.record), p.recovered_at, now_};
  }

  EventPhase on(phase::Reopening p, bool triggered) {
    if (!triggered) {
      flip();
      return phase::Recovered{std::move(p.record), p.recovered_at};
    }
    // The window is checked before persistence, so waiting cannot carry an old event past it. With
    // persistence 10 s, window 300 s and a trigger 295 s after recovery, a next tick at 305 s
    // starts a new Pending instead of reopening.
    if (elapsed(p.recovered_at, now_) > t_.aggregation_window) return start_or_wait();
    if (elapsed(p.since, now_) >= t_.persistence) return reopen(std::move(p.record));
    return p;
  }

  // A fresh condition: opens at once without persistence, else starts waiting.
  EventPhase start_or_wait() {
    if (t_.persistence == 0) return open(now_);
    return phase::Pending{now_};
  }

  EventPhase open(EventInstant started_at) {
    EventRecord r;
    r.event_id = base::new_uuid_v4();
    r.event_type = key_.event_type;
    r.category = input_.category;
    r.severity = input_.severity;
    r.detector_code = input_.detector_code;
    r.detector_version = input_.detector_version;
    r.pack_version = input_.pack_version;
    r.lifecycle = "triggered";
    r.confidence = input_.confidence;
    r.detail = with_entity_key(key_.entity_key, input_.details);
    r.started_at = started_at;
    r.last_seen_at = now_;
    r.trigger_count = 1;
    r.shadow = input_.shadow;
    // The opening that passes the limit is still reported; the pause request follows it in the
    // list, and suppression takes hold from the next update.
    const bool tripped = count_recent_events(guard_, guard_key_, now_);
    actions_.emplace_back(action::Opened{r});
    if (tripped) suppress_and_pause(guard_, guard_key_, actions_, kRateGuardReason);
    return phase::Active{std::move(r), std::nullopt};
  }

  EventPhase refresh(phase::Active p) {
    EventRecord& r = p.record;
    bool changed = false;
    if (p.clear_since) {
      ++r.trigger_count;
      changed = true;
      flip();
    }
    if (input_.severity != r.severity) {
      r.severity = input_.severity;
      changed = true;
    }
    nlohmann::json detail = with_entity_key(key_.entity_key, input_.details);
    if (!json_strictly_equal(detail, r.detail)) {
      r.detail = std::move(detail);
      changed = true;
    }
    // These two fields change without being reported: a steady condition yields no Updated action,
    // only a return, a new severity or a new detail does.
    r.last_seen_at = now_;
    r.lifecycle = "ongoing";
    if (changed) actions_.emplace_back(action::Updated{r});
    return phase::Active{std::move(r), std::nullopt};
  }

  // Continues the old event under its event_id and started_at, and adds nothing to the rate or
  // flip counts. Severity and detail stay as they were until refresh compares them on the next
  // triggered tick.
  EventPhase reopen(EventRecord r) {
    r.lifecycle = "ongoing";
    r.recovered_at.reset();
    ++r.trigger_count;
    r.last_seen_at = now_;
    actions_.emplace_back(action::Reopened{r});
    return phase::Active{std::move(r), std::nullopt};
  }

  void flip() {
    if (count_recent_flips(guard_, guard_key_, now_))
      suppress_and_pause(guard_, guard_key_, actions_, kFlapGuardReason);
  }

  EventGuard& guard_;
  const EventKey& key_;
  std::string_view guard_key_;
  EventInstant now_;
  const EventInput& input_;
  EventTiming t_;
  std::vector<DetectAction> actions_;
};

}  // namespace

const EventRecord* action_record(const DetectAction& a) {
  return std::visit(
      [](const auto& v) -> const EventRecord* {
        if constexpr (requires { v.record; })
          return &v.record;
        else
          return nullptr;
      },
      a);
}

EventGuard new_event_guard(std::size_t rate_limit, std::size_t flap_limit) {
  EventGuard guard;
  guard.rate_limit = rate_limit;
  guard.flap_limit = flap_limit;
  return guard;
}

void seed_paused_keys(EventGuard& guard, const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    guard.auto_paused.insert(entry);
    guard.suppressed.insert(entry);
  }
}

void set_event_timing(EventGuard& guard, const EventKey& key, const EventTiming& timing) {
  guard.states[key].timing = timing;
}

EventKey make_event_key(std::string_view camera_id, std::string_view event_type,
                        std::string_view entity_key) {
  return EventKey{std::string(camera_id), std::string(event_type), std::string(entity_key)};
}

std::string make_guard_key(std::string_view camera_id, std::string_view detector_code) {
  std::string key;
  key.reserve(camera_id.size() + 1 + detector_code.size());
  key.append(camera_id).append("|").append(detector_code);
  return key;
}

std::vector<DetectAction> update_event_state(EventGuard& guard, const EventKey& key, bool triggered,
                                             EventInstant now, const EventInput& input) {
  const std::string guard_key = make_guard_key(key.camera_id, input.detector_code);
  // Leaves before the state is touched, so a suppressed key's phase stays frozen: an active event
  // gets no Recovered action either.
  if (guard.suppressed.contains(guard_key)) return {};
  KeyState& state = guard.states[key];
  Step step(guard, key, guard_key, now, input, state.timing);
  // The phase is moved out and Idle left in its place, so if the step throws, the key still holds
  // a valid phase and starts afresh.
  EventPhase next = step.run(std::exchange(state.phase, phase::Idle{}), triggered);
  // The guard's maps may have grown, but std::map keeps `state` where it was.
  state.phase = std::move(next);
  return step.take_actions();
}

nlohmann::json with_entity_key(std::string_view entity_key, const nlohmann::json& details) {
  nlohmann::json out = nlohmann::json::object();
  out["entity_key"] = std::string(entity_key);
  if (details.is_object()) {
    // Runs after entity_key is set, so a member of that name in the details wins.
    for (const auto& [name, value] : details.items()) out[name] = value;
  } else if (!details.is_null()) {
    out["observation"] = details;
  }
  return out;
}

bool json_strictly_equal(const nlohmann::json& a, const nlohmann::json& b) {
  using T = nlohmann::json::value_t;
  const bool a_float = a.type() == T::number_float;
  const bool b_float = b.type() == T::number_float;
  // The library's own == would call 1 and 1.0 equal; this check makes a change of number kind
  // count as a changed detail in refresh.
  if (a.is_number() && b.is_number() && a_float != b_float) return false;
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_strictly_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_strictly_equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

bool count_recent_events(EventGuard& guard, std::string_view guard_key, EventInstant now) {
  // Ages below 3601 whole seconds stay, so an event exactly one hour old still counts; the flips
  // below use ten minutes in the same way.
  return count_recent(queue_for(guard.event_times, guard_key), now, 3601, guard.rate_limit);
}

bool count_recent_flips(EventGuard& guard, std::string_view guard_key, EventInstant now) {
  return count_recent(queue_for(guard.flip_times, guard_key), now, 601, guard.flap_limit);
}

void suppress_and_pause(EventGuard& guard, std::string_view guard_key,
                        std::vector<DetectAction>& actions, std::string_view reason) {
  guard.suppressed.emplace(guard_key);
  if (!guard.auto_paused.emplace(guard_key).second) return;
  // Splits at the first bar: "cam1|fall" gives camera "cam1" and detector "fall". A camera id must
  // therefore hold no bar; a key without one is taken whole as the camera id.
  const auto bar = guard_key.find('|');
  action::AutoPause pause;
  pause.camera_id = std::string(guard_key.substr(0, bar));
  if (bar != std::string_view::npos) pause.detector_code = std::string(guard_key.substr(bar + 1));
  pause.reason = std::string(reason);
  actions.emplace_back(std::move(pause));
}

}  // namespace hub::vision
