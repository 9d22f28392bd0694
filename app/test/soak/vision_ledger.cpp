#include "app/test/soak/vision_ledger.hpp"

#include <algorithm>
#include <vector>

namespace hub::soak {

std::map<std::string, VisionFate> vision_fates(const std::map<std::string, QueuedVision>& queued,
                                               const std::map<std::string, SentVision>& sent,
                                               const std::set<std::string>& pending,
                                               const std::set<std::string>& capped) {
  const auto fate_of = [&](const std::string& id, const VisionEvent& e) {
    if (sent.contains(e.key())) return VisionFate::delivered;
    if (pending.contains(id)) return VisionFate::pending;
    if (capped.contains(id)) return VisionFate::capped;
    return VisionFate::lost;
  };
  // Whether `b` may have been queued after `a`, which a look found. One the looks missed was
  // queued before the cloud had it: after `a` unless the cloud had it before `a` was queued.
  const auto later = [&](const QueuedVision& b, const QueuedVision& a) {
    if (b.order >= 0) return b.order > a.order;
    const auto upload = sent.find(b.event.key());
    return upload != sent.end() && upload->second.first > a.queued_after;
  };
  std::map<std::string, std::vector<const QueuedVision*>> accounted_updates;  // by event id
  for (const auto& [id, q] : queued) {
    if (q.event.lifecycle == "ongoing" && fate_of(id, q.event) != VisionFate::lost) {
      accounted_updates[q.event.event_id].push_back(&q);
    }
  }
  std::map<std::string, VisionFate> out;
  for (const auto& [id, q] : queued) {
    VisionFate fate = fate_of(id, q.event);
    if (fate == VisionFate::lost && q.event.lifecycle == "ongoing" && q.order >= 0) {
      const auto found = accounted_updates.find(q.event.event_id);
      if (found != accounted_updates.end() &&
          std::ranges::any_of(found->second, [&](const auto* b) { return later(*b, q); })) {
        fate = VisionFate::replaced;
      }
    }
    out.emplace(id, fate);
  }
  return out;
}

}  // namespace hub::soak
