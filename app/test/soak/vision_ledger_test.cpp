// The soak's count of vision events: an update the queue no longer holds counts as replaced only
// when a later update of its event reached the cloud, is queued or was capped; "later" is the
// queue's order, never the wall clock the hub stamped on it.
#include "app/test/soak/vision_ledger.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace hub::soak {
namespace {

using std::chrono::seconds;
using Fate = VisionFate;
const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

// One entry of a case: its id, event, lifecycle and stamp, where the driver's looks put it, what
// the cloud and the queue say of it, and the fate it must get.
struct Row {
  std::string id, event, lifecycle, last_seen_at;
  long order;          // < 0: no look found it
  int queued_after_s;  // the look that missed it, from t0
  int sent_at_s;       // < 0: never sent; else when the cloud first had it
  bool pending, capped;
  Fate fate;
};

struct Case {
  const char* name;
  std::vector<Row> rows;
};

const std::vector<Case> kCases = {
    {"an update stamped while the clock was ahead, replaced after it went back",
     {{"a", "ev1", "ongoing", "2026-01-01T10:04:00Z", 0, 0, -1, false, false, Fate::replaced},
      {"b", "ev1", "ongoing", "2026-01-01T10:00:30Z", 1, 1, 5, false, false, Fate::delivered}}},
    {"an update replaced by one as old as it",
     {{"a", "ev1", "ongoing", "2026-01-01T10:00:00Z", 0, 0, -1, false, false, Fate::replaced},
      {"b", "ev1", "ongoing", "2026-01-01T10:00:00.5Z", 1, 0, -1, true, false, Fate::pending}}},
    {"a chain of replacements ending in the cloud",
     {{"a", "ev1", "ongoing", "2026-01-01T10:00:01Z", 0, 0, -1, false, false, Fate::replaced},
      {"b", "ev1", "ongoing", "2026-01-01T10:00:02Z", 1, 1, -1, false, false, Fate::replaced},
      {"c", "ev1", "ongoing", "2026-01-01T10:00:03Z", 2, 2, 9, false, false, Fate::delivered}}},
    {"an update whose replacement the cap dropped",
     {{"a", "ev1", "ongoing", "2026-01-01T10:00:01Z", 0, 0, -1, false, false, Fate::replaced},
      {"b", "ev1", "ongoing", "2026-01-01T10:00:02Z", 1, 1, -1, false, true, Fate::capped}}},
    {"an update gone with nothing after it",
     {{"a", "ev1", "ongoing", "2026-01-01T10:00:01Z", 0, 0, 3, false, false, Fate::delivered},
      {"b", "ev1", "ongoing", "2026-01-01T10:00:02Z", 1, 4, -1, false, false, Fate::lost}}},
    {"an update whose replacement is gone as well",
     {{"a", "ev1", "ongoing", "2026-01-01T10:00:01Z", 0, 0, -1, false, false, Fate::lost},
      {"b", "ev1", "ongoing", "2026-01-01T10:00:02Z", 1, 1, -1, false, false, Fate::lost}}},
    {"a later update of another event replaces nothing",
     {{"a", "ev1", "ongoing", "2026-01-01T10:00:01Z", 0, 0, -1, false, false, Fate::lost},
      {"b", "ev2", "ongoing", "2026-01-01T10:00:02Z", 1, 1, 5, false, false, Fate::delivered}}},
    {"an opening is never replaced",
     {{"a", "ev1", "triggered", "2026-01-01T10:00:01Z", 0, 0, -1, false, false, Fate::lost},
      {"b", "ev1", "ongoing", "2026-01-01T10:00:02Z", 1, 1, 5, false, false, Fate::delivered}}},
    {"an update the looks missed, sent after the entry was queued",
     {{"a", "ev1", "ongoing", "2026-01-01T10:00:01Z", 0, 10, -1, false, false, Fate::replaced},
      {"sent:b", "ev1", "ongoing", "2026-01-01T10:00:02Z", -1, 0, 11, false, false,
       Fate::delivered}}},
    {"an update the looks missed, sent before the entry was queued",
     {{"a", "ev1", "ongoing", "2026-01-01T10:00:01Z", 0, 10, -1, false, false, Fate::lost},
      {"sent:b", "ev1", "ongoing", "2026-01-01T09:59:59Z", -1, 0, 8, false, false,
       Fate::delivered}}},
};

TEST(SoakVisionLedger, ReplacedOnlyByALaterUpdateOfTheEventThatIsAccountedFor) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, QueuedVision> queued;
    std::map<std::string, SentVision> sent;
    std::set<std::string> pending, capped;
    for (const Row& r : c.rows) {
      const VisionEvent e{r.event, "vcam-1", "camera_occlusion", r.lifecycle, r.last_seen_at};
      queued[r.id] = {e, r.order, t0 + seconds(r.queued_after_s)};
      if (r.sent_at_s >= 0) sent[e.key()] = {e, 1, t0 + seconds(r.sent_at_s)};
      if (r.pending) pending.insert(r.id);
      if (r.capped) capped.insert(r.id);
    }
    const auto fates = vision_fates(queued, sent, pending, capped);
    for (const Row& r : c.rows) {
      EXPECT_EQ(fates.at(r.id), r.fate) << r.id;
    }
  }
}

}  // namespace
}  // namespace hub::soak
