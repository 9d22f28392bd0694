#pragma once
// The recording actions of the WebSocket endpoint: status, snapshot, and the recording
// camera's credential. None of them starts or stops the recorder.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/base/config_store.hpp"
#include "core/recording/cratescope_state.hpp"
#include "core/recording/recorder.hpp"
#include "core/ws/action_table.hpp"

namespace hub::recording {

// "edge" for edge in any letter case with blanks around it, else "local".
std::string normalize_inference_mode(std::string_view mode);

struct CratescopeActionsEnv {
  base::ConfigStore& config;
  std::shared_ptr<CratescopeState> state;
  std::shared_ptr<RecorderEnv> recorder;
};

// Adds "cratescope.status", "cratescope.snapshot", "cratescope.set_rtsp_secret" and
// "cratescope.clear_rtsp_secret", each for paired clients; what env names must outlive the table.
void register_cratescope_actions(ws::ActionTable& table, CratescopeActionsEnv env);

}  // namespace hub::recording
