/*
 * Each pass pulls the hub's camera rows, patches credential flags that disagree with the local
 * secrets, stores settings, credentials and a clock sink in the shared ingest state, and then
 * starts or stops sources to match the rows. The order counts: reconciling reads the enabled flag,
 * ring settings and credentials from that state, so they are stored first. A failed pull ends the
 * pass before the state is touched, and running sources carry on. The raw reply goes last to the
 * optional coverage step, which runs even with vision switched off.
 */
#include "core/vision/camera_sync.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/base/config_edit.hpp"
#include "core/base/log.hpp"
#include "core/base/loop_pass.hpp"
#include "core/base/rfc3339.hpp"
#include "core/camera/camera_rows.hpp"
#include "core/camera/ingest_supervisor.hpp"
#include "core/cloud/ledger_texts.hpp"
#include "core/vision/cloud_vision_texts.hpp"
#include "core/vision/feed_client.hpp"

namespace hub::vision {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using platform::http::encode_query_value;
using platform::http::Method;

constexpr auto kSyncPeriod = std::chrono::seconds(30);
constexpr std::string_view kTable = "vision_cameras";
// The text starts with "&" because it follows the hub filter. A row that becomes disabled drops
// out of the reply, and its source is then stopped as no longer wanted.
constexpr std::string_view kSelect =
    "&status=neq.disabled&select=id,source_type,adapter_code,nvr_host,channel_no,source_ref,"
    "stream_sub,stream_main,status,credential_set,name,warehouse_id,zone_id,station_id,"
    "point_kind,detect_config&order=created_at.asc&limit=1000";

spdlog::logger& lg() { return log::get(cloud::kCloudLogTarget); }

std::string now_text(rt::Clock& clock) { return cloud::utc_rfc3339_millis(clock.system_now()); }

// Every write to a camera row names both the row and the organisation.
std::string row_filter(std::string_view id, std::string_view organization_id) {
  return "?id=eq." + encode_query_value(id) + "&organization_id=eq." +
         encode_query_value(organization_id);
}

// What the cycle takes from the configuration, copied under its read lock.
struct LocalFacts {
  // Holds entries only for cameras whose secret was found, while has_credential gets an entry for
  // each row.
  std::map<std::string, CameraCredential, std::less<>> credentials;
  std::map<std::string, bool, std::less<>> has_credential;
  base::VisionSection vision;
};

// Copies what it needs so that the caller can release the configuration lock before any network
// request is awaited.
LocalFacts local_facts(const base::HubConfig& config, const std::vector<VisionCameraRow>& cameras) {
  LocalFacts f;
  for (const VisionCameraRow& cam : cameras) {
    if (const base::RtspSecretEntry* s = base::find_vision_rtsp_secret(config, cam.id)) {
      f.credentials.insert_or_assign(cam.id, CameraCredential{s->username, s->password});
    }
    f.has_credential.insert_or_assign(cam.id, base::has_vision_rtsp_secret(config, cam.id));
  }
  f.vision = config.vision;
  return f;
}

asio::awaitable<void> align_credential_flags(cloud::CloudClient client, std::string org,
                                             std::vector<VisionCameraRow> cameras, LocalFacts facts,
                                             rt::Clock& clock) {
  for (const VisionCameraRow& cam : cameras) {
    auto it = facts.has_credential.find(cam.id);
    const bool want = it != facts.has_credential.end() && it->second;
    // Only rows that differ are patched, so a settled set of cameras costs no requests. After a
    // failed patch the next pull still shows the difference, and the write is tried again.
    if (want == cam.credential_set) continue;
    json body = json::object();
    body["credential_set"] = want;
    body["updated_at"] = now_text(clock);
    std::optional<json> sent = std::move(body);
    const std::string query = row_filter(cam.id, org);
    const std::string table(kTable);
    cloud::CloudResult r = co_await cloud::rest_request(client, Method::Patch, table, query, sent);
    if (r) {
      lg().info(fmt::runtime(kCredentialSetWritten), cam.id, want);
    } else {
      lg().warn(fmt::runtime(kCredentialSetFailed), r.error());
    }
  }
}

// The parameters are taken by value because this runs detached: the coroutine frame must own them
// after the caller has returned.
asio::awaitable<void> write_clock_check_result(cloud::CloudClient client,
                                               std::string organization_id, std::string camera_id,
                                               std::int64_t offset_ms, WallTime checked_at,
                                               std::string updated_at) {
  json body = json::object();
  body["clock_offset_ms"] = offset_ms;
  body["clock_checked_at"] = base::rfc3339_utc(checked_at);
  body["updated_at"] = std::move(updated_at);
  std::optional<json> sent = std::move(body);
  const std::string query = row_filter(camera_id, organization_id);
  const std::string table(kTable);
  cloud::CloudResult r = co_await cloud::rest_request(client, Method::Patch, table, query, sent);
  if (!r) lg().warn(fmt::runtime(kClockWriteBackFailed), r.error());
}

// Signals the source through both the shared flag and the task's abort, and does not await the
// task's end.
void stop_source(IngestHandle& h) {
  h.stop->store(true);
  h.task.abort();
}

// Under the one registry lock: the camera list replaced, changed, unwanted and ended sources
// stopped, missing ones started.
asio::awaitable<void> reconcile_ingest_sources(const VisionSyncEnv& env,
                                               std::vector<VisionCameraRow> cameras) {
  IngestState& st = *env.ingest;
  const bool enabled = st.enabled.load();
  RingSettings ring;
  {
    auto r = co_await st.ring.read();
    // The settings are copied so that the ring lock is released before the registry lock is taken,
    // and so that each source started in this pass gets the same values.
    ring = *r;
  }
  // Held to the end of the function with no suspension after it, so other users of the registry
  // never see the list and the sources half updated.
  auto reg = co_await st.registry.write();
  reg->cameras = cameras;

  std::map<std::string, std::pair<IngestSource, std::string>, std::less<>> desired;
  // With ingest switched off the desired map stays empty, and the loop below then stops each
  // running source.
  if (enabled) {
    for (const VisionCameraRow& cam : cameras) {
      if (cam.status == "disabled" || cam.refusal) continue;
      std::optional<CameraCredential> credential;
      if (auto c = reg->credentials.find(cam.id); c != reg->credentials.end()) {
        credential = c->second;
      }
      IngestSource source = ingest_source_from_camera(cam, std::move(credential));
      // The source, built with its credential, and the ring settings all feed the fingerprint, so
      // a change of ring length can restart cameras whose rows did not change.
      std::string fp =
          ingest_config_fingerprint(source, ring.ring_dir, ring.ring_seconds, ring.segment_seconds);
      desired.insert_or_assign(cam.id, std::make_pair(std::move(source), std::move(fp)));
    }
  }
  for (auto it = reg->sources.begin(); it != reg->sources.end();) {
    auto want = desired.find(it->first);
    // A source is dropped when it is unwanted, when its fingerprint differs or when its task has
    // ended. In the last two cases the camera is still desired, so the next loop starts it afresh.
    const bool drop = want == desired.end() || want->second.second != it->second.fingerprint ||
                      it->second.task.is_finished();
    if (!drop) {
      ++it;
      continue;
    }
    // The handle is moved out first because erasing destroys the map entry; erase returns the
    // iterator to continue from.
    IngestHandle h = std::move(it->second);
    it = reg->sources.erase(it);
    stop_source(h);
  }
  for (auto& [id, want] : desired) {
    // What is still registered here has a matching fingerprint and had not finished when checked,
    // so it is left running.
    if (reg->sources.contains(id)) continue;
    IngestHandle h;
    h.fingerprint = want.second;
    // Each start gets its own flag, since the flag of a stopped source stays true.
    h.stop = std::make_shared<std::atomic<bool>>(false);
    h.status = new_source_status(want.first, camera_dir(ring.ring_dir, id));
    h.task = env.launch(want.first, ring, h.status, h.stop);
    reg->sources.emplace(id, std::move(h));
  }
}

}  // namespace

SupervisorLauncher ingest_supervisor_launcher(asio::any_io_executor ex,
                                              std::shared_ptr<IngestState> ingest, IngestIo io) {
  // The captures are copies, so the launcher shares ownership of the ingest state and can be
  // called repeatedly.
  return
      [ex, ingest, io](IngestSource source, RingSettings ring, SharedStatus status, StopFlag stop) {
        return rt::spawn(ex, run_ingest_supervisor(std::move(source), ring.ring_dir,
                                                   ring.ring_seconds, ring.segment_seconds, ingest,
                                                   std::move(status), std::move(stop), io));
      };
}

void spawn_clock_check_write_back(asio::any_io_executor ex, cloud::CloudClient client,
                                  std::string organization_id, rt::Clock& clock,
                                  ClockCheckResult result) {
  // The update time is formatted here, before the task is spawned, so the detached coroutine needs
  // no reference to the clock.
  rt::spawn(ex, write_clock_check_result(std::move(client), std::move(organization_id),
                                         std::move(result.source_id), result.offset_ms,
                                         result.checked_at, now_text(clock)));
}

asio::awaitable<void> sync_vision_cameras(VisionSyncEnv env, cloud::CloudContext ctx) {
  // Without a hub row id there is nothing to filter by, and running sources are left as they are.
  if (!ctx.hub_row_id || ctx.hub_row_id->empty()) co_return;
  const cloud::CloudClient client = feed_client(ctx, env.pool, env.http);
  const std::string query =
      "?hub_id=eq." + encode_query_value(*ctx.hub_row_id) + std::string(kSelect);
  const std::string table(kTable);
  const std::optional<json> no_body;
  cloud::CloudResult reply =
      co_await cloud::rest_request(client, Method::Get, table, query, no_body);
  if (!reply) {
    lg().warn(fmt::runtime(kVisionPullFailed), reply.error());
    co_return;
  }
  std::vector<VisionCameraRow> cameras = parse_vision_camera_rows(*reply);
  LocalFacts facts;
  {
    auto config = co_await env.config.read();
    facts = local_facts(*config, cameras);
  }
  co_await align_credential_flags(client, ctx.organization_id, cameras, facts, *env.clock);

  IngestState& st = *env.ingest;
  st.enabled.store(facts.vision.enabled);
  st.dev_sources_enabled.store(facts.vision.dev_sources_enabled);
  {
    auto ring = co_await st.ring.write();
    ring->ring_seconds = facts.vision.ring_seconds;
    ring->segment_seconds = facts.vision.segment_seconds;
  }
  {
    auto reg = co_await st.registry.write();
    // The whole map is replaced, so a credential removed from the configuration disappears here
    // too. Reconciling looks credentials up in this map.
    reg->credentials = facts.credentials;
  }
  {
    auto ex = env.executor;
    rt::Clock* clock = env.clock;
    // Rebuilt in each pass so that write-backs use the current client and organisation. The clock
    // is captured as a bare pointer and must outlive the sink.
    auto sink = std::make_shared<const ClockSink>(
        [ex, client, org = ctx.organization_id, clock](const ClockCheckResult& r) {
          spawn_clock_check_write_back(ex, client, org, *clock, r);
        });
    auto slot = co_await st.clock_sink.write();
    *slot = std::move(sink);
  }
  co_await reconcile_ingest_sources(env, std::move(cameras));
  if (env.coverage) {
    // The last use of the reply, which is why it can be moved only now.
    auto coverage = env.coverage(client, ctx, std::move(*reply), facts.vision.enabled);
    co_await std::move(coverage);
  }
}

namespace {

constexpr base::LoopStep kSyncStep{cloud::kCloudLogTarget, "vision_sync"};

// Taking the environment by reference works because the loop's frame owns it and awaits the pass.
asio::awaitable<void> sync_pass(VisionSyncEnv& env) {
  std::optional<cloud::CloudContext> ctx = co_await cloud::load_cloud_context(env.config);
  if (!ctx) co_return;
  co_await sync_vision_cameras(env, std::move(*ctx));
}

}  // namespace

asio::awaitable<void> run_vision_sync_loop(VisionSyncEnv env) {
  for (;;) {
    co_await env.clock->sleep(kSyncPeriod);
    (void)co_await base::run_loop_pass(kSyncStep, sync_pass(env));
  }
}

}  // namespace hub::vision
