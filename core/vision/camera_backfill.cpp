/*
 * Polls the cloud for the cameras registered to this hub, keeps a summary of them in shared state
 * and fills in the configuration's camera when it has none and the choice is clear. A pass goes
 * from the pull to the summary, then to backfill_candidate and backfill_refusal, and at last to
 * the write-back. The candidate is judged twice: first against the live configuration under a read
 * lock, then against the freshly loaded file under the write lock. The file is saved before the
 * live configuration changes, so a failed save leaves both without the camera and a later pass
 * tries again.
 */
#include "core/vision/camera_backfill.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/base/api_base.hpp"
#include "core/base/config_file.hpp"
#include "core/base/log.hpp"
#include "core/base/loop_pass.hpp"
#include "core/cloud/cloud_client.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/cloud/ledger_texts.hpp"
#include "core/recording/video_source.hpp"
#include "core/vision/cloud_vision_texts.hpp"
#include "core/vision/feed_client.hpp"

namespace hub::vision {
namespace {

namespace asio = boost::asio;
using platform::http::Method;

constexpr auto kBackfillPeriod = std::chrono::seconds(30);

spdlog::logger& lg() { return log::get(cloud::kCloudLogTarget); }

// Used for both the file's section and the live one, so the two receive the same three values.
void fill_section(base::CratescopeSection& section, const BackfillCamera& camera) {
  section.camera_id = camera.id;
  section.source_type = camera.source_type;
  section.device = camera.source_ref;
}

// Steps from the disk re-read to the live update, on the pool under the live configuration's
// write lock until the file is written, so that a save made by anyone else lands before the
// re-read (and is seen by the re-check) or after the live update (and carries the camera),
// even when the cycle is stopped meanwhile.
struct CameraWriteBack {
  ConfigDisk disk;
  std::vector<PackCameraRow> rows;
  void operator()(base::HubConfig& live) const {
    // A file that can't be read ends the job: saving over it would lose what it holds.
    auto loaded = disk.load();
    if (!loaded) {
      lg().warn(fmt::runtime(kBackfillRereadFailed), loaded.error());
      return;
    }
    // A file that is gone gets the live configuration, which a new file must hold.
    base::HubConfig on_disk = *loaded ? std::move(**loaded) : live;
    // The rows are those of the first judgement, so a candidate found here is the one
    // backfill_refusal has already accepted. A camera id that reached the file in between gives
    // none.
    auto candidate = backfill_candidate(on_disk.cratescope, rows);
    if (!candidate) return;
    fill_section(on_disk.cratescope, *candidate);
    if (auto saved = disk.save(on_disk); !saved) {
      lg().warn(fmt::runtime(kBackfillSaveFailed), saved.error());
      return;
    }
    // Only the camera fields are carried over; other differences between file and live
    // configuration stay as they are.
    fill_section(live.cratescope, *candidate);
    lg().info(kBackfillDone);
  }
};

asio::awaitable<void> write_back_camera(BackfillEnv env, std::vector<PackCameraRow> rows) {
  base::ConfigStore::WriteGuard live = co_await env.config.write();
  CameraWriteBack job{env.disk, std::move(rows)};
  // The guard moves along with the job, so the lock isn't released between taking it here and
  // running the job.
  co_await env.config.run_held(std::move(live), std::move(job));
}

}  // namespace

ConfigDisk config_toml_disk() {
  ConfigDisk d;
  d.load = []() -> std::expected<std::optional<base::HubConfig>, std::string> {
    std::error_code ec;
    // Only a clear "does not exist" counts as no file. When the test itself fails, loading goes
    // ahead and its error is reported.
    if (!std::filesystem::exists(base::config_file_path(), ec) && !ec) return std::nullopt;
    auto c = base::load_existing_hub_config();
    if (!c) return std::unexpected(std::move(c.error()));
    return std::optional<base::HubConfig>(std::move(*c));
  };
  d.save = [](const base::HubConfig& c) { return base::save_hub_config(c); };
  return d;
}

// Picks the first enabled row, or the first row when none is enabled, but counts them all. A
// disabled, B and C enabled gives B with a count of 3.
std::optional<recording::CloudCameraSummary> summarize_pack_cameras(
    const std::vector<PackCameraRow>& rows) {
  if (rows.empty()) return std::nullopt;
  const PackCameraRow* pick = &rows.front();
  for (const PackCameraRow& r : rows) {
    if (r.enabled) {
      pick = &r;
      break;
    }
  }
  return recording::CloudCameraSummary{pick->name, pick->source_type, rows.size()};
}

// Needs exactly one enabled row: one enabled among three is taken, while two enabled or none give
// no candidate. An id of white space only counts as missing.
std::optional<BackfillCamera> backfill_candidate(const base::CratescopeSection& section,
                                                 const std::vector<PackCameraRow>& rows) {
  if (section.camera_id && !base::trim_white_space(*section.camera_id).empty()) {
    return std::nullopt;
  }
  const PackCameraRow* only = nullptr;
  for (const PackCameraRow& r : rows) {
    if (!r.enabled) continue;
    if (only != nullptr) return std::nullopt;
    only = &r;
  }
  if (only == nullptr) return std::nullopt;
  return BackfillCamera{only->id, only->source_type, only->source_ref.value_or("")};
}

std::optional<std::string> backfill_refusal(const BackfillCamera& camera) {
  if (recording::video_source_adapter_for(camera.source_type) == nullptr) {
    return fmt::format(fmt::runtime(kBackfillUnknownType), camera.source_type);
  }
  if (!recording::is_rtsp_source(camera.source_type)) return std::nullopt;
  const std::string_view address = base::trim_white_space(camera.source_ref);
  const auto split = address.find("://");
  if (split == std::string_view::npos) return std::nullopt;
  const std::string scheme = base::ascii_lower(address.substr(0, split));
  if (scheme == "rtsp" || scheme == "rtsps") return std::nullopt;
  // Only the scheme goes into the message, which keeps the rest of the address out of the log.
  return fmt::format(fmt::runtime(kBackfillBadScheme), address.substr(0, split));
}

asio::awaitable<void> backfill_camera_once(BackfillEnv env) {
  std::optional<cloud::CloudContext> ctx = co_await cloud::load_cloud_context(env.config);
  if (!ctx || !ctx->hub_row_id || ctx->hub_row_id->empty()) co_return;
  const cloud::CloudClient client = feed_client(*ctx, env.pool, env.http);
  // Asks for the oldest row first, which settles which camera the summary prefers among equals.
  const std::string query = "?hub_id=eq." + platform::http::encode_query_value(*ctx->hub_row_id) +
                            "&select=id,name,source_type,source_ref,enabled&order=created_at.asc";
  const std::string table = "pack_cameras";
  const std::optional<nlohmann::json> no_body;
  cloud::CloudResult reply =
      co_await cloud::rest_request(client, Method::Get, table, query, no_body);
  if (!reply) {
    lg().warn(fmt::runtime(kBackfillPullFailed), reply.error());
    co_return;
  }
  std::vector<PackCameraRow> rows = parse_pack_camera_rows(*reply);
  {
    // Written on each successful pull, whether or not a camera is filled in. An empty list
    // replaces an earlier summary with none.
    auto summary = co_await env.cratescope->cloud_camera.write();
    *summary = summarize_pack_cameras(rows);
  }
  std::optional<BackfillCamera> candidate;
  {
    // The read lock ends with this block. Held any longer, it would block the write lock that
    // write_back_camera waits for.
    auto live = co_await env.config.read();
    candidate = backfill_candidate(live->cratescope, rows);
  }
  if (!candidate) co_return;
  if (auto refused = backfill_refusal(*candidate)) {
    lg().warn(fmt::runtime(kBackfillRefused), candidate->id, *refused);
    co_return;
  }
  co_await write_back_camera(env, std::move(rows));
}

asio::awaitable<void> run_camera_backfill_loop(BackfillEnv env) {
  for (;;) {
    // Sleeping first puts the first pull 30 s after the start, and each later one 30 s after the
    // previous pass has ended.
    co_await env.clock->sleep(kBackfillPeriod);
    constexpr base::LoopStep kStep{cloud::kCloudLogTarget, "camera_backfill"};
    (void)co_await base::run_loop_pass(kStep, backfill_camera_once(env));
  }
}

}  // namespace hub::vision
