#include "core/vision/event_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace hub::vision {
namespace {

using namespace std::chrono_literals;

const EventInstant t0 = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 8h;
EventInstant at(double s) {
  return t0 +
         std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

EventInput input_of(std::string severity = "P2", nlohmann::json details = nullptr) {
  EventInput in;
  in.category = "device";
  in.severity = std::move(severity);
  in.detector_code = "camera_occlusion";
  in.detector_version = "1.2.0";
  in.pack_version = "2.0.0";
  in.confidence = 0.7f;
  in.details = std::move(details);
  return in;
}

enum class Kind { Opened, Updated, Recovered, Reopened, AutoPause };

std::vector<Kind> kinds(const std::vector<DetectAction>& actions) {
  std::vector<Kind> out;
  for (const auto& a : actions) out.push_back(static_cast<Kind>(a.index()));
  return out;
}

// One guard with one key of cam-7; feeds verdicts at seconds after t0.
struct EventFixture {
  EventGuard guard = new_event_guard(kEventRateLimit, kEventFlapLimit);
  EventKey key = make_event_key("cam-7", "camera_occlusion", "lens");
  EventInput input = input_of();

  explicit EventFixture(EventTiming timing = {}) { set_event_timing(guard, key, timing); }

  std::vector<DetectAction> feed(double s, bool triggered) {
    return update_event_state(guard, key, triggered, at(s), input);
  }
  std::size_t phase_index() { return guard.states.at(key).phase.index(); }
  std::size_t flips() {
    auto it = guard.flip_times.find("cam-7|camera_occlusion");
    return it == guard.flip_times.end() ? 0 : it->second.size();
  }
  EventRecord record(const std::vector<DetectAction>& actions, std::size_t i = 0) {
    return *action_record(actions.at(i));
  }
};

enum PhaseIx : std::size_t { kIdle, kPending, kActive, kRecovered, kReopening };

TEST(EventStateTransitions, EveryRowOfTheTable) {
  struct Step {
    double s;
    bool triggered;
  };
  struct Case {
    const char* row;
    EventTiming timing;
    std::vector<Step> steps;  // the last step is the one judged
    std::vector<Kind> last_actions;
    std::size_t phase;
    std::size_t flips;
  };
  const EventTiming p0{0, 30, 300};
  const EventTiming p5{5, 30, 300};
  // With p5, an event opens at 5 and recovers from 10 at 40 (recovered_at 10).
  const std::vector<Step> p5_recovered = {{0, true}, {5, true}, {10, false}, {40, false}};
  const std::vector<Step> p0_recovered = {{0, true}, {10, false}, {40, false}};
  auto with = [](std::vector<Step> steps, std::vector<Step> more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  const Case cases[] = {
      {"Idle false", p0, {{0, false}}, {}, kIdle, 0},
      {"Idle true P=0", p0, {{0, true}}, {Kind::Opened}, kActive, 0},
      {"Idle true P>0", p5, {{0, true}}, {}, kPending, 0},
      {"Pending false", p5, {{0, true}, {3, false}}, {}, kIdle, 1},
      {"Pending true elapsed>=P", p5, {{0, true}, {5, true}}, {Kind::Opened}, kActive, 0},
      {"Pending true elapsed<P", p5, {{0, true}, {4.999, true}}, {}, kPending, 0},
      {"Active true unchanged", p0, {{0, true}, {1, true}}, {}, kActive, 0},
      {"Active true after a clear",
       p0,
       {{0, true}, {1, false}, {2, true}},
       {Kind::Updated},
       kActive,
       1},
      {"Active false elapsed(C)>=H", p0, p0_recovered, {Kind::Recovered}, kRecovered, 0},
      {"Active false elapsed(C)<H", p0, {{0, true}, {10, false}, {39.9, false}}, {}, kActive, 0},
      {"Recovered false", p0, with(p0_recovered, {{50, false}}), {}, kRecovered, 0},
      {"Recovered true <=W P=0",
       p0,
       with(p0_recovered, {{310, true}}),
       {Kind::Reopened},
       kActive,
       0},
      {"Recovered true <=W P>0", p5, with(p5_recovered, {{310, true}}), {}, kReopening, 0},
      {"Recovered true >W P=0", p0, with(p0_recovered, {{311, true}}), {Kind::Opened}, kActive, 0},
      {"Recovered true >W P>0", p5, with(p5_recovered, {{311, true}}), {}, kPending, 0},
      {"Reopening false", p5, with(p5_recovered, {{100, true}, {101, false}}), {}, kRecovered, 1},
      {"Reopening true >W", p5, with(p5_recovered, {{300, true}, {311, true}}), {}, kPending, 0},
      {"Reopening true <=W elapsed(s)>=P",
       p5,
       with(p5_recovered, {{100, true}, {105, true}}),
       {Kind::Reopened},
       kActive,
       0},
      {"Reopening true <=W elapsed(s)<P",
       p5,
       with(p5_recovered, {{100, true}, {104, true}}),
       {},
       kReopening,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EventFixture f(c.timing);
    std::vector<DetectAction> last;
    for (const auto& step : c.steps) last = f.feed(step.s, step.triggered);
    EXPECT_EQ(kinds(last), c.last_actions);
    EXPECT_EQ(f.phase_index(), c.phase);
    EXPECT_EQ(f.flips(), c.flips);
  }
}

TEST(EventStateLifecycle, OpensAtOnceOrAfterPersistence) {
  EventFixture now_open({0, 30, 300});
  auto a = now_open.feed(0, true);
  ASSERT_EQ(kinds(a), std::vector{Kind::Opened});
  const EventRecord r = now_open.record(a);
  EXPECT_EQ(r.started_at, r.last_seen_at);
  EXPECT_EQ(r.lifecycle, "triggered");
  EXPECT_EQ(r.trigger_count, 1u);
  EXPECT_FALSE(r.recovered_at);
  EXPECT_EQ(r.event_id.size(), 36u);
  EXPECT_EQ(r.event_type, "camera_occlusion");
  EXPECT_EQ(r.detector_version, "1.2.0");
  EXPECT_EQ(r.detail, (nlohmann::json{{"entity_key", "lens"}}));

  EventFixture waits({5, 30, 300});
  EXPECT_TRUE(waits.feed(0, true).empty());
  EXPECT_TRUE(waits.feed(2, true).empty());
  a = waits.feed(5, true);
  ASSERT_EQ(kinds(a), std::vector{Kind::Opened});
  EXPECT_EQ(waits.record(a).started_at, at(0));
  EXPECT_EQ(waits.record(a).last_seen_at, at(5));
}

TEST(EventStateLifecycle, ClearedConditionReturningCountsATriggerAndRecoveryUsesTheFirstClear) {
  EventFixture f({0, 30, 300});
  f.feed(0, true);
  EXPECT_TRUE(f.feed(0, false).empty());
  EXPECT_TRUE(f.feed(10, false).empty());
  auto a = f.feed(20, true);
  ASSERT_EQ(kinds(a), std::vector{Kind::Updated});
  EXPECT_EQ(f.record(a).trigger_count, 2u);
  EXPECT_EQ(f.record(a).lifecycle, "ongoing");
  for (double s = 40; s < 70; s += 10) EXPECT_TRUE(f.feed(s, false).empty()) << s;
  a = f.feed(70, false);
  ASSERT_EQ(kinds(a), std::vector{Kind::Recovered});
  EXPECT_EQ(f.record(a).lifecycle, "recovered");
  EXPECT_EQ(f.record(a).recovered_at, at(40));
  EXPECT_EQ(f.record(a).last_seen_at, at(20));
}

TEST(EventStateLifecycle, ReturnWithinTheWindowReopensTheSameEventAfterItANewOne) {
  EventFixture f({0, 0, 300});
  const std::string first_id = f.record(f.feed(0, true)).event_id;
  auto a = f.feed(100, false);
  ASSERT_EQ(kinds(a), std::vector{Kind::Recovered});
  EXPECT_EQ(f.record(a).recovered_at, at(100));
  a = f.feed(300, true);
  ASSERT_EQ(kinds(a), std::vector{Kind::Reopened});
  EXPECT_EQ(f.record(a).event_id, first_id);
  EXPECT_FALSE(f.record(a).recovered_at);
  EXPECT_EQ(f.record(a).trigger_count, 2u);
  EXPECT_EQ(f.record(a).lifecycle, "ongoing");

  f.feed(301, false);
  a = f.feed(301 + 400, true);
  ASSERT_EQ(kinds(a), std::vector{Kind::Opened});
  EXPECT_NE(f.record(a).event_id, first_id);
  EXPECT_EQ(f.record(a).trigger_count, 1u);
  EXPECT_EQ(f.record(a).started_at, at(701));
}

TEST(EventStateLifecycle, RefreshEmitsOnlyOnSeverityOrDetailChange) {
  EventFixture f;
  f.feed(0, true);
  // Nothing changed: silent, but the kept record moves on.
  EXPECT_TRUE(f.feed(3, true).empty());
  const auto& kept = std::get<phase::Active>(f.guard.states.at(f.key).phase).record;
  EXPECT_EQ(kept.last_seen_at, at(3));
  EXPECT_EQ(kept.lifecycle, "ongoing");

  f.input.severity = "P1";
  auto a = f.feed(4, true);
  ASSERT_EQ(kinds(a), std::vector{Kind::Updated});
  EXPECT_EQ(f.record(a).severity, "P1");
  EXPECT_EQ(f.record(a).trigger_count, 1u);

  // An integer and a float of the same value are different details.
  f.input.details = {{"ratio", 1}};
  ASSERT_EQ(kinds(f.feed(5, true)), std::vector{Kind::Updated});
  f.input.details = {{"ratio", 1.0}};
  a = f.feed(6, true);
  ASSERT_EQ(kinds(a), std::vector{Kind::Updated});
  EXPECT_TRUE(f.record(a).detail["ratio"].is_number_float());
  EXPECT_TRUE(f.feed(7, true).empty());

  // What was fixed at opening stays.
  f.input.category = "ops";
  f.input.confidence = 0.1f;
  f.input.shadow = true;
  f.input.details = nullptr;
  a = f.feed(8, true);
  ASSERT_EQ(kinds(a), std::vector{Kind::Updated});
  EXPECT_EQ(f.record(a).category, "device");
  EXPECT_EQ(f.record(a).confidence, 0.7f);
  EXPECT_FALSE(f.record(a).shadow);
}

TEST(EventStateLifecycle, KeyWithoutTimingUsesTheDefaults) {
  EventGuard guard = new_event_guard(12, 30);
  const EventKey key = make_event_key("cam-1", "camera_offline", "");
  const EventInput in = input_of();
  ASSERT_EQ(kinds(update_event_state(guard, key, true, at(0), in)), std::vector{Kind::Opened});
  EXPECT_TRUE(update_event_state(guard, key, false, at(1), in).empty());
  ASSERT_EQ(kinds(update_event_state(guard, key, false, at(31), in)), std::vector{Kind::Recovered});
  ASSERT_EQ(kinds(update_event_state(guard, key, true, at(301), in)), std::vector{Kind::Reopened});
  EXPECT_EQ(guard.states.at(key).timing, (EventTiming{0, 30, 300}));
}

TEST(EventStateLifecycle, SetTimingKeepsThePhase) {
  EventFixture f({5, 30, 300});
  f.feed(0, true);
  set_event_timing(f.guard, f.key, {10, 30, 300});
  EXPECT_EQ(f.phase_index(), kPending);
  EXPECT_TRUE(f.feed(5, true).empty());
  EXPECT_EQ(kinds(f.feed(10, true)), std::vector{Kind::Opened});
}

TEST(EventStateLifecycle, ClockSetBackCountsAsLongElapsed) {
  EventFixture f({5, 30, 300});
  f.feed(100, true);
  auto a = f.feed(90, true);
  ASSERT_EQ(kinds(a), std::vector{Kind::Opened});
  EXPECT_EQ(f.record(a).started_at, at(100));

  // A recovery in the "future" lies outside every window: the record is dropped.
  EventFixture g({0, 0, 300});
  const std::string id = g.record(g.feed(100, true)).event_id;
  g.feed(100, false);
  a = g.feed(50, true);
  ASSERT_EQ(kinds(a), std::vector{Kind::Opened});
  EXPECT_NE(g.record(a).event_id, id);
}

// Opens and recovers one event per second: P 0, H 0, W 0.
std::vector<DetectAction> open_events(EventFixture& f, int count, double spacing, double from) {
  std::vector<DetectAction> last;
  for (int i = 0; i < count; ++i) {
    last = f.feed(from + i * spacing, true);
    if (i + 1 < count) f.feed(from + i * spacing + 0.5, false);
  }
  return last;
}

TEST(EventRateGuard, ThirteenthOpeningWithinAnHourPausesOnce) {
  EventFixture f({0, 0, 0});
  // Twelve openings spread over 3600 s do not trip it.
  auto a = open_events(f, 12, 300, 0);
  ASSERT_EQ(kinds(a), std::vector{Kind::Opened});
  f.feed(3300.5, false);
  // The 13th at 3600 s: the first is 3600 s old and still counts.
  a = f.feed(3600, true);
  ASSERT_EQ(kinds(a), (std::vector{Kind::Opened, Kind::AutoPause}));
  EXPECT_EQ(std::get<action::AutoPause>(a[1]),
            (action::AutoPause{"cam-7", "camera_occlusion", std::string(kRateGuardReason)}));
  EXPECT_TRUE(f.guard.suppressed.contains("cam-7|camera_occlusion"));
  // Suppressed: frozen, open event included, no recovery emitted.
  EXPECT_TRUE(f.feed(3601, false).empty());
  EXPECT_EQ(f.phase_index(), kActive);
  // Another key of the same camera and detector shares the guard.
  const EventKey other = make_event_key("cam-7", "camera_occlusion", "other");
  EXPECT_TRUE(update_event_state(f.guard, other, true, at(3602), f.input).empty());
  EXPECT_FALSE(f.guard.states.contains(other));
}

TEST(EventRateGuard, OpeningsOlderThan3600SecondsAreForgotten) {
  EventFixture f({0, 0, 0});
  open_events(f, 12, 301, 0);
  f.feed(11 * 301 + 0.5, false);
  // The first opening is 3612 s old: 12 remain.
  EXPECT_EQ(kinds(f.feed(12 * 301, true)), std::vector{Kind::Opened});
  EXPECT_EQ(f.guard.event_times.at("cam-7|camera_occlusion").size(), 12u);
}

TEST(EventFlapGuard, ThirtyFirstAbandonedChangeWithinTenMinutesPauses) {
  EventFixture f({5, 30, 300});
  std::vector<DetectAction> a;
  for (int i = 0; i < 30; ++i) {
    f.feed(2 * i, true);
    a = f.feed(2 * i + 1, false);
    ASSERT_TRUE(a.empty()) << i;
  }
  f.feed(60, true);
  a = f.feed(61, false);
  ASSERT_EQ(kinds(a), std::vector{Kind::AutoPause});
  EXPECT_EQ(std::get<action::AutoPause>(a[0]).reason, kFlapGuardReason);
  EXPECT_TRUE(f.feed(62, true).empty());
}

TEST(EventFlapGuard, FlipsOlderThan600SecondsAreForgotten) {
  EventFixture f({5, 30, 300});
  for (int i = 0; i < 30; ++i) {
    f.feed(20 * i, true);
    f.feed(20 * i + 1, false);
  }
  // The first flip (at 1) is 601 s old at 602.
  f.feed(601, true);
  EXPECT_TRUE(f.feed(602, false).empty());
  EXPECT_EQ(f.flips(), 30u);
}

TEST(EventFlapGuard, PauseFromARefreshComesBeforeItsUpdate) {
  EventFixture f({0, 30, 300});
  f.feed(0, true);
  std::vector<DetectAction> a;
  for (int i = 1; i <= 31; ++i) {
    f.feed(i, false);
    a = f.feed(i + 0.5, true);
  }
  ASSERT_EQ(kinds(a), (std::vector{Kind::AutoPause, Kind::Updated}));
  EXPECT_EQ(f.record(a, 1).trigger_count, 32u);
}

TEST(EventGuardPause, SeededKeysAreSilentAndNeverAskAgain) {
  EventFixture f;
  seed_paused_keys(f.guard, {"cam-7|camera_occlusion"});
  EXPECT_TRUE(f.feed(0, true).empty());
  std::vector<DetectAction> actions;
  suppress_and_pause(f.guard, "cam-7|camera_occlusion", actions, kRateGuardReason);
  EXPECT_TRUE(actions.empty());
}

TEST(EventGuardPause, GuardKeySplitsAtTheFirstBar) {
  struct Case {
    const char* guard_key;
    action::AutoPause pause;
  };
  const Case cases[] = {
      {"cam9", {"cam9", "", "r"}},
      {"cam9|a|b", {"cam9", "a|b", "r"}},
      {"|nvr_offline", {"", "nvr_offline", "r"}},
  };
  for (const auto& c : cases) {
    EventGuard guard = new_event_guard(12, 30);
    std::vector<DetectAction> actions;
    suppress_and_pause(guard, c.guard_key, actions, "r");
    ASSERT_EQ(actions.size(), 1u) << c.guard_key;
    EXPECT_EQ(std::get<action::AutoPause>(actions[0]), c.pause);
    EXPECT_TRUE(guard.suppressed.contains(c.guard_key));
  }
}

TEST(EventDetail, EntityKeyMergedWithTheDetails) {
  struct Case {
    nlohmann::json details;
    nlohmann::json detail;
  };
  const Case cases[] = {
      {nullptr, {{"entity_key", "door-1"}}},
      {"dark", {{"entity_key", "door-1"}, {"observation", "dark"}}},
      {{1, 2}, {{"entity_key", "door-1"}, {"observation", {1, 2}}}},
      {{{"ratio", 0.5}, {"entity_key", "x"}}, {{"entity_key", "x"}, {"ratio", 0.5}}},
      {nlohmann::json::object(), {{"entity_key", "door-1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(with_entity_key("door-1", c.details), c.detail);
}

TEST(EventDetail, StrictEqualityKeepsIntegersAndFloatsApart) {
  using J = nlohmann::json;
  struct Case {
    J a, b;
    bool equal;
  };
  const Case cases[] = {
      {1, 1.0, false},
      {1, 1u, true},
      {1.5, 1.5, true},
      {J{{"a", {1, 2}}}, J{{"a", {1, 2.0}}}, false},
      {J{{"a", 1}, {"b", "x"}}, J{{"b", "x"}, {"a", 1}}, true},
      {J{{"a", 1}}, J{{"a", 1}, {"b", 1}}, false},
      {"x", "x", true},
      {nullptr, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_strictly_equal(c.a, c.b), c.equal) << c.a << c.b;
}

}  // namespace
}  // namespace hub::vision
