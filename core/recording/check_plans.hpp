#pragma once
// The packing check plans of this hub's station: claimed in each recording sync pass, judged
// from the preview snapshot or the recorded frame at the plan's moment, concluded with an event
// row and marked done or failed.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/config.hpp"
#include "core/detect/inference_engine.hpp"
#include "core/recording/cratescope_client.hpp"
#include "core/recording/cratescope_state.hpp"
#include "core/recording/segments.hpp"
#include "core/rt/clock.hpp"

namespace hub::recording {

inline constexpr std::string_view kCheckPlansTable = "pack_video_check_plans";
inline constexpr std::string_view kPackEventsTable = "pack_video_events";
inline constexpr std::string_view kPackCamerasTable = "pack_cameras";

struct CheckPlan {
  std::string id;
  std::string window_id;
  std::string organization_id;
  std::optional<std::string> station_id;
  std::optional<std::string> shipment_id;
  std::string check_kind;
  std::string trigger_point;
  nlohmann::json expected = nlohmann::json::object();
  std::optional<SysTime> created_at;
};

struct CheckVerdict {
  std::string verdict;  // "pass" or "warn"
  double confidence = 0;
  std::string detail;
};

std::optional<CheckPlan> parse_check_plan(const nlohmann::json& row);
std::optional<CheckVerdict> verdict_from_outcome(const vision::InferenceOutcome& outcome);
bool is_simulated_check(std::string_view inference_mode, const vision::InferenceOutcome& outcome);
nlohmann::json check_event_row(const CheckPlan& plan, const std::string& verdict, double confidence,
                               const std::string& detail, bool simulation, SysTime now);
// Compact, keys in byte order: check, expected, trigger, window_id.
std::string check_context_json(const CheckPlan& plan);

boost::asio::awaitable<void> mark_check_plan_failed(const CratescopeClient& client,
                                                    std::string plan_id, rt::Clock& clock);

// One pass over at most five pending plans; never fails, every failure is a warning.
boost::asio::awaitable<void> run_check_plans(const CratescopeClient& client,
                                             base::CratescopeSection section,
                                             CratescopeState& state,
                                             std::filesystem::path segment_dir,
                                             rt::Clock& clock = rt::system_clock());

}  // namespace hub::recording
