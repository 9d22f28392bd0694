#pragma once
// The JSON payload of a vision event as the cloud stores it: one per event action, all with the
// event's id, and the meta event of an automatic detector pause.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/vision/event_state.hpp"

namespace hub::vision {

// The camera's organisation, names and business binding; one per detection worker.
struct EventContext {
  std::string organization_id;
  std::string camera_name;
  std::optional<std::string> warehouse_id;
  std::optional<std::string> hub_id;
  std::optional<std::string> camera_id;  // absent for a recorder-level context
  std::optional<std::string> point_label;
  std::optional<std::string> target_kind;
  std::optional<std::string> target_ref;
};

struct WorkerPlan;
// The camera's fields of the plan, copied.
EventContext make_event_context(const WorkerPlan& plan);

// A record of an Opened, Updated, Recovered or Reopened action; the key of the update that
// produced it.
nlohmann::json build_vision_event(const EventRecord& record, const EventContext& context,
                                  const EventKey& key);

// The pause of `detector_code` on `camera_id`, born recovered at `now`.
nlohmann::json build_pause_event(const EventContext& context, std::string_view camera_id,
                                 std::string_view detector_code, std::string_view reason,
                                 EventInstant now);
nlohmann::json build_pause_event(const EventContext& context, std::string_view camera_id,
                                 std::string_view detector_code, std::string_view reason);

// Unix milliseconds of `now` for a pause event id, strictly above every value handed out
// before in this process: two pauses of one camera in one millisecond would share the id and
// the later would overwrite the earlier in the cloud.
std::int64_t next_pause_event_millis(EventInstant now);

}  // namespace hub::vision
