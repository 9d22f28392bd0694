#pragma once
// What became of each vision event the hub queued: delivered to the cloud, still queued, dropped
// by the outbox's cap, replaced in the queue by a newer update of its event, or lost.
#include <chrono>
#include <map>
#include <set>
#include <string>

namespace hub::soak {

// One queued event as the upload sends it.
struct VisionEvent {
  std::string event_id, camera, type, lifecycle, last_seen_at;
  std::string key() const { return event_id + "|" + lifecycle + "|" + last_seen_at; }
};

// An entry of the outbox as the driver's looks found it. The file holds its entries in the order
// they were queued, so the order of first sight is the queue's, whatever the wall clock did.
// `order` < 0: no look found it (queued and sent between two looks).
struct QueuedVision {
  VisionEvent event;
  long order = -1;
  std::chrono::steady_clock::time_point queued_after{};  // the look before, which missed it
};

// An event the cloud had, by its key, with how many times and when first.
struct SentVision {
  VisionEvent event;
  long count = 0;
  std::chrono::steady_clock::time_point first{};
};

enum class VisionFate { delivered, pending, capped, replaced, lost };

// The fate of each entry of `queued` (by entry id). The hub takes an update out of the queue
// unsent only for its event's next update, so an update counts as replaced only when a later
// update of its event was sent, is queued or was capped.
std::map<std::string, VisionFate> vision_fates(const std::map<std::string, QueuedVision>& queued,
                                               const std::map<std::string, SentVision>& sent,
                                               const std::set<std::string>& pending,
                                               const std::set<std::string>& capped);

}  // namespace hub::soak
