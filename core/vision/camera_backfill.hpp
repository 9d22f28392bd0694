#pragma once
// The recording camera back-fill: every 30 s the hub's registered packing cameras are read from
// `pack_cameras`, summarised for display, and, while the recording section names no camera and
// exactly one registered camera is enabled, that camera is written into the recording section
// of config.toml and of the live configuration. Recording itself is never switched on here.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/config.hpp"
#include "core/base/config_store.hpp"
#include "core/camera/camera_rows.hpp"
#include "core/platform/http.hpp"
#include "core/recording/cratescope_state.hpp"
#include "core/rt/clock.hpp"

namespace hub::vision {

// config.toml as the back-fill re-reads and saves it.
struct ConfigDisk {
  // The file's configuration; none when the file is gone.
  std::function<std::expected<std::optional<base::HubConfig>, std::string>()> load;
  std::function<std::expected<void, std::string>(const base::HubConfig&)> save;
};

// The real file in the hub data directory.
ConfigDisk config_toml_disk();

struct BackfillEnv {
  base::ConfigStore& config;
  std::shared_ptr<recording::CratescopeState> cratescope;
  boost::asio::thread_pool& pool;
  rt::Clock* clock = &rt::system_clock();
  // The HTTP client of each cycle's CloudClient; empty: one trusting the system store.
  std::function<platform::http::Client()> http{};
  ConfigDisk disk = config_toml_disk();
};

// The camera chosen to fill the recording section.
struct BackfillCamera {
  std::string id;
  std::string source_type;
  std::string source_ref;
  friend bool operator==(const BackfillCamera&, const BackfillCamera&) = default;
};

// The first enabled row (else the first row) with the row count; none without rows.
std::optional<recording::CloudCameraSummary> summarize_pack_cameras(
    const std::vector<PackCameraRow>& rows);

// The one enabled row while the section's camera id is absent or blank; none otherwise.
std::optional<BackfillCamera> backfill_candidate(const base::CratescopeSection& section,
                                                 const std::vector<PackCameraRow>& rows);

// Why a candidate may not become the recorder's input: a source type the recorder has no
// adapter for, or an RTSP address with another scheme. None for a usable one.
std::optional<std::string> backfill_refusal(const BackfillCamera& camera);

// One cycle, from the binding check to the live update.
[[nodiscard]] boost::asio::awaitable<void> backfill_camera_once(BackfillEnv env);

// Sleeps 30 s before every cycle; never returns.
[[nodiscard]] boost::asio::awaitable<void> run_camera_backfill_loop(BackfillEnv env);

}  // namespace hub::vision
