#pragma once
// The recording run loop: every 5 s it mirrors the recording settings into the state and keeps
// exactly one supervisor running for them, or none when recording is off.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/config.hpp"
#include "core/base/config_store.hpp"
#include "core/base/secret.hpp"
#include "core/recording/cratescope_state.hpp"
#include "core/recording/recorder.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/task.hpp"

namespace hub::recording {

// What the recording cloud sync is given when the hub is bound.
struct CloudSyncTarget {
  std::string supabase_url;
  base::Secret supabase_anon_key;
  std::string organization_id;
  std::string hub_row_id;
};

struct RunLoopEnv {
  rt::Clock* clock = &rt::system_clock();
  // Starts a supervisor for these settings.
  std::function<rt::Task(base::CratescopeSection, std::optional<CameraCredential>)> launch;
  // One recording cloud sync pass, awaited in the tick; empty: no pass runs.
  std::function<boost::asio::awaitable<void>(CloudSyncTarget, base::CratescopeSection)> sync;
};

// The launcher of real supervisors on `ex`.
std::function<rt::Task(base::CratescopeSection, std::optional<CameraCredential>)>
supervisor_launcher(boost::asio::any_io_executor ex, std::shared_ptr<CratescopeState> shared,
                    std::shared_ptr<RecorderEnv> recorder);

// The credential stored for the section's camera id (exact match), if any.
std::optional<CameraCredential> recording_credential(const base::HubConfig& config);

// The loop body; never returns.
boost::asio::awaitable<void> run_cratescope_loop(base::ConfigStore& config,
                                                 std::shared_ptr<CratescopeState> shared,
                                                 std::shared_ptr<RunLoopEnv> env);

}  // namespace hub::recording
