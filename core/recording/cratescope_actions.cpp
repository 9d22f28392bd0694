/*
 * Serves paired clients' recording requests by reading the shared recorder state or by editing the
 * hub configuration. Registration wraps each coroutine in a handler that hands it its own copy of
 * the environment and the request. The two reading actions copy what they need from the
 * configuration in a short locked block and let go before they await the recorder state. The two
 * credential actions share one coroutine, which resolves the camera, edits the secret and starts
 * the save without giving up the write lock in between.
 */
#include "core/recording/cratescope_actions.hpp"

#include <optional>
#include <utility>

#include "core/base/api_base.hpp"
#include "core/base/config_edit.hpp"
#include "core/base/log.hpp"
#include "core/base/rfc3339.hpp"
#include "core/base/text_bounds.hpp"
#include "core/recording/camera_id.hpp"
#include "core/recording/recorder_exit.hpp"
#include "core/recording/snapshot.hpp"
#include "core/ws/param_bounds.hpp"

namespace hub::recording {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using ws::ErrorCode;
using ws::Request;
using ws::Response;

spdlog::logger& lg() { return log::get("ws"); }

// These are views of literals that live as long as the program, so camera_for can return one as
// its error without copying it.
constexpr std::string_view kNoPasswordText = "还没有填写摄像头密码，凭证未保存";
constexpr std::string_view kSetNoCameraText =
    "还没有指定摄像头（camera_id），请先在打包录像设置里登记摄像头";
constexpr std::string_view kClearNoCameraText = "还没有指定摄像头（camera_id），无法清除凭证";
constexpr std::string_view kSetMismatchText =
    "这台电脑当前登记的摄像头与这台对不上，凭证没有保存；请先在 Lumarok "
    "里对齐摄像头登记，或改登记到本台电脑当前使用的摄像头";
constexpr std::string_view kClearMismatchText =
    "这台电脑当前登记的摄像头与这台对不上，凭证没有清除；请先在 Lumarok "
    "里对齐摄像头登记，或改登记到本台电脑当前使用的摄像头";

// The configuration guard ends with its block, so however long the device listing takes, it never
// keeps a configuration writer waiting.
asio::awaitable<Response> status_action(CratescopeActionsEnv env, Request request) {
  bool enabled;
  bool secret_set;
  std::string mode;
  bool endpoint_configured;
  {
    auto config = co_await env.config.read();
    const base::CratescopeSection& s = config->cratescope;
    enabled = s.enabled;
    // With no camera registered the && stops at the empty optional, so it is never dereferenced
    // and the answer is false.
    secret_set = s.camera_id && base::has_cratescope_rtsp_secret(*config, *s.camera_id);
    mode = s.inference_mode;
    // The reply tells only whether an endpoint is set, not its address. An endpoint of blanks
    // trims to nothing and counts as not set.
    endpoint_configured = !base::trim_white_space(s.inference_endpoint).empty();
  }
  (void)co_await list_dshow_video_devices(*env.state, *env.recorder);
  const RecorderStatus status = co_await read_cratescope_status(*env.state);
  // Made an array explicitly because a default json is null: with no cached list the client still
  // gets []. The devices come from the cache, not from the result of the listing call, which is
  // dropped.
  json devices = json::array();
  {
    auto cache = co_await env.state->device_cache.read();
    if (*cache) {
      for (const VideoDevice& d : (*cache)->devices) {
        devices.push_back({{"id", d.id}, {"label", d.label}, {"kind", d.kind}});
      }
    }
  }
  // "state" and "recording" come from the same status copy, so they cannot disagree within a
  // reply. Both arms of last_segment_at are wrapped in json because ?: needs one type; without a
  // time the client gets null.
  json data = {
      {"state", recorder_state_text(status.state)},
      {"recording", status.state == RecorderState::Recording},
      {"enabled", enabled},
      {"detail", status.detail},
      {"last_segment_at",
       status.last_segment_at ? json(base::rfc3339_utc(*status.last_segment_at)) : json(nullptr)},
      {"disk_used_bytes", status.disk_used_bytes},
      {"disk_cap_bytes", status.disk_cap_bytes},
      {"over_cap_protected", status.over_cap_protected},
      {"updated_at", base::rfc3339_utc(status.updated_at)},
      {"discovered_devices", std::move(devices)},
      {"rtsp_secret_set", secret_set},
      {"inference",
       {{"mode", normalize_inference_mode(mode)}, {"endpoint_configured", endpoint_configured}}},
  };
  co_return ws::ws_reply_ok(request.id, std::move(data));
}

asio::awaitable<Response> snapshot_action(CratescopeActionsEnv env, Request request) {
  fs::path configured;
  {
    auto config = co_await env.config.read();
    configured = segments_dir(config->cratescope);
  }
  const fs::path current = co_await read_segments_dir(*env.state);
  // Compared by components: a trailing separator makes no difference.
  if (configured.lexically_normal() != current.lexically_normal()) {
    // A configured folder without a snapshot is not an error: control falls through to the one
    // kept in the state, so a change of folder does not blank the picture at once.
    if (auto fresh = read_snapshot_in(configured)) {
      co_return ws::ws_reply_ok(request.id, snapshot_reply(fresh));
    }
  }
  // May be empty; the client then still gets an ok reply, with whatever snapshot_reply makes of an
  // empty optional.
  const std::optional<Snapshot> kept = co_await read_snapshot_file(*env.state);
  co_return ws::ws_reply_ok(request.id, snapshot_reply(kept));
}

// Resolves and checks the camera id under the write lock; registers it when none is.
std::expected<std::string, std::string_view> camera_for(base::HubConfig& config,
                                                        const Request& request,
                                                        std::string_view no_camera,
                                                        std::string_view mismatch) {
  auto id = resolve_camera_id(config, request);
  if (!id) return std::unexpected(no_camera);
  switch (check_camera_id(config.cratescope.camera_id, *id)) {
    case CameraIdCheck::NoneRegistered:
      // Written into the configuration the caller has locked, so one save stores the camera id
      // together with the secret change. This holds for a clear too.
      config.cratescope.camera_id = *id;
      break;
    case CameraIdCheck::Match:
      break;
    case CameraIdCheck::Mismatch:
      return std::unexpected(mismatch);
  }
  return std::move(*id);
}

// The new user name and password of a set; a clear has none.
struct NewSecret {
  // May be empty: only the password is required for a set.
  std::string username;
  base::Secret password;
};

// Resolution, check, change and save under one write lock.
asio::awaitable<Response> change_secret(CratescopeActionsEnv env, Request request,
                                        std::optional<NewSecret> change) {
  // This one flag picks the refusal texts, the edit, the log line and the rtsp_secret_set value of
  // the reply.
  const bool set = change.has_value();
  // Held until it is moved into save, so no other writer can register a different camera between
  // the check and the edit.
  auto config = co_await env.config.write();
  auto camera = camera_for(*config, request, set ? kSetNoCameraText : kClearNoCameraText,
                           set ? kSetMismatchText : kClearMismatchText);
  if (!camera) {
    co_return ws::ws_reply_error_text(request.id, ErrorCode::BadRequest, camera.error());
  }
  if (set) {
    base::set_cratescope_rtsp_secret(*config, *camera, std::move(change->username),
                                     std::move(change->password));
  } else {
    base::clear_cratescope_rtsp_secret(*config, *camera);
  }
  // The guard now belongs to save, so config must not be used below. The camera id is a string of
  // its own and stays valid for the log and the reply.
  auto save = env.config.save(std::move(config));
  auto saved = co_await std::move(save);
  if (!saved) {
    const std::string_view step = set ? "保存摄像头凭证失败：" : "清除摄像头凭证失败：";
    co_return ws::ws_reply_error(request.id, ErrorCode::Internal,
                                 std::string(step) + saved.error());
  }
  if (set) {
    lg().info("cratescope: 已更新网络摄像头凭证（camera {}）", *camera);
  } else {
    lg().info("cratescope: 已清除网络摄像头凭证（camera {}）", *camera);
  }
  co_return ws::ws_reply_ok(request.id, json{{"camera_id", *camera}, {"rtsp_secret_set", set}});
}

asio::awaitable<Response> set_secret_action(CratescopeActionsEnv env, Request request) {
  // Read before anything else: without a password nothing is looked at.
  std::string username(ws::param_text(request, "username").value_or(""));
  const auto password = ws::param_text(request, "password");
  // A missing password and "" are refused alike, before the write lock is requested. Blanks are
  // not trimmed here, so " " passes as a password.
  if (!password || password->empty()) {
    co_return ws::ws_reply_error_text(request.id, ErrorCode::BadRequest, kNoPasswordText);
  }
  NewSecret change{std::move(username), base::Secret(std::string(*password))};
  auto op = change_secret(env, request, std::move(change));
  co_return co_await std::move(op);
}

// The nullopt selects the clear branch.
asio::awaitable<Response> clear_secret_action(CratescopeActionsEnv env, Request request) {
  auto op = change_secret(env, request, std::nullopt);
  co_return co_await std::move(op);
}

using Operation = asio::awaitable<Response> (*)(CratescopeActionsEnv, Request);

// The closure's copy of env shares ownership of the state and the recorder, but holds the
// configuration store only by reference. The request is copied into the coroutine when it is
// called, so ctx need not outlive that call.
ws::ActionHandler handler(const CratescopeActionsEnv& env, Operation operation) {
  return [env, operation](const ws::ActionContext& ctx) { return operation(env, ctx.request); };
}

// What the credential actions store in config.toml and name in hub.log.
const std::vector<ws::TextBound> kCredentialBounds = {
    {"camera_id", base::kMaxNameChars},
    {"username", base::kMaxNameChars},
    {"password", base::kMaxSecretChars},
};

}  // namespace

// Unknown or mistyped modes never fail: " EDGE " trims and lowers to "edge", while "edgee" and ""
// both give "local".
std::string normalize_inference_mode(std::string_view mode) {
  return ascii_lower(base::trim_white_space(mode)) == "edge" ? "edge" : "local";
}

// Status and snapshot read nothing but the request id, so they need no text bounds. The credential
// operations do no length checks themselves and rely on the wrapper given here.
void register_cratescope_actions(ws::ActionTable& table, CratescopeActionsEnv env) {
  table.add("cratescope.status", ws::TokenRule::Paired, handler(env, status_action));
  table.add("cratescope.snapshot", ws::TokenRule::Paired, handler(env, snapshot_action));
  table.add("cratescope.set_rtsp_secret", ws::TokenRule::Paired,
            ws::with_text_bounds(kCredentialBounds, handler(env, set_secret_action)));
  table.add("cratescope.clear_rtsp_secret", ws::TokenRule::Paired,
            ws::with_text_bounds(kCredentialBounds, handler(env, clear_secret_action)));
}

}  // namespace hub::recording
