/*
 * Handles the page's camera recording commands: reading the state, saving settings, opening the
 * recordings folder and storing or clearing camera credentials. The edits check their input, then
 * change and save the configuration under one write lock. The state reader collects from several
 * sources in turn, holding each lock only long enough to copy what it needs, and sends the storage
 * estimate to the blocking pool. Credentials for the recording camera hang on the camera id in the
 * configuration, while vision credentials use the source named by the caller.
 */
#include "app/commands/recording_commands.hpp"

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <system_error>

#include "app/commands/ui_bridge.hpp"
#include "core/base/api_base.hpp"
#include "core/base/config_edit.hpp"
#include "core/base/config_file.hpp"
#include "core/base/json_record.hpp"
#include "core/base/rfc3339.hpp"
#include "core/recording/cratescope_state.hpp"
#include "core/recording/recorder.hpp"
#include "core/recording/storage_report.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/process.hpp"
#include "core/rt/task.hpp"

namespace hub::commands {
namespace {

constexpr std::string_view kNoPasswordText = "还没有填写摄像头密码，凭证未保存";

// The recording camera id when set and not blank.
std::optional<std::string> recording_camera(const base::HubConfig& config) {
  const auto& id = config.cratescope.camera_id;
  if (!id || base::trim_white_space(*id).empty()) return std::nullopt;
  // The id goes back untrimmed, the same form in which get_cratescope_state looks up the secret.
  return *id;
}

// The recording flag is derived from the state, so the two cannot disagree. Without a last segment
// time, lastSegmentAt is null.
nlohmann::json status_json(const recording::RecorderStatus& st) {
  return {{"state", recording::recorder_state_text(st.state)},
          {"recording", st.state == recording::RecorderState::Recording},
          {"detail", st.detail},
          {"lastSegmentAt",
           st.last_segment_at ? nlohmann::json(base::rfc3339_utc(*st.last_segment_at)) : nullptr},
          {"diskUsedBytes", st.disk_used_bytes},
          {"diskCapBytes", st.disk_cap_bytes}};
}

// Reaps the opener when it ends; the command does not wait for it.
boost::asio::awaitable<void> reap(std::shared_ptr<rt::Process> child) {
  (void)co_await child->wait();
}

}  // namespace

std::optional<std::string> check_cratescope_settings(std::int64_t ring_hours,
                                                     std::uint64_t disk_cap_gb,
                                                     std::string_view source_type,
                                                     std::string_view device) {
  // 8760 is 365 days of 24 hours; both ends of each range are allowed.
  if (ring_hours < 1 || ring_hours > 8760) return "保留时长要在 1 小时到 1 年之间";
  if (disk_cap_gb < 1 || disk_cap_gb > 1048576) return "容量上限要在 1 GB 到 1048576 GB 之间";
  const std::string type = base::ascii_lower(base::trim_white_space(source_type));
  // A local camera needs no network address, so device goes unchecked for uvc.
  if (type == "uvc") return std::nullopt;
  if (type != "rtsp") return "相机类型不支持：请选择本机摄像头或网络摄像头";
  // Kept as a named string because rest and authority are views into it. Lowercased for the check
  // only: the saved address keeps its case.
  const std::string address = base::ascii_lower(base::trim_white_space(device));
  constexpr std::string_view kScheme = "rtsp://";
  if (!address.starts_with(kScheme)) {
    return "网络摄像头要填 rtsp:// 开头的地址，或改选本机摄像头";
  }
  const std::string_view rest = std::string_view(address).substr(kScheme.size());
  // Only the part before the first slash is searched. After the scheme, "user:pw@cam/live" gives
  // "user:pw@cam" and is refused, while "cam/a@b" gives "cam" and passes. Without a slash, find
  // returns npos and the whole rest is taken.
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) {
    return "地址里不要带账号密码：账号密码请填到下方凭证栏，只存这台电脑的保险库";
  }
  return std::nullopt;
}

boost::asio::awaitable<UiReply> get_cratescope_state(UiServices& s, std::vector<ArgValue>) {
  if (!s.cratescope) co_return std::unexpected(pending_text("cmd_get_cratescope_state"));
  std::vector<recording::VideoDevice> devices;
  // The list stays empty without a recorder environment; the rest of the reply is still built.
  if (s.recorder_env) {
    auto listing = recording::list_dshow_video_devices(*s.cratescope, *s.recorder_env);
    devices = co_await std::move(listing);
  }
  base::CratescopeSection section;
  bool has_secret = false;
  {
    auto config = co_await s.config.read();
    // The section is copied and the end of the block releases the lock, so later waits do not hold
    // up writers. Only whether a secret exists goes into the reply, not the secret.
    section = config->cratescope;
    has_secret = section.camera_id && base::has_cratescope_rtsp_secret(*config, *section.camera_id);
  }
  auto reading = recording::read_cratescope_status(*s.cratescope);
  // Read before the storage estimate, which needs its disk_used_bytes.
  const recording::RecorderStatus status = co_await std::move(reading);
  std::optional<recording::CloudCameraSummary> cloud;
  {
    auto summary = co_await s.cratescope->cloud_camera.read();
    cloud = *summary;
  }
  // The estimate stats every segment: work for the blocking pool, not for this thread.
  auto report = [section, used = status.disk_used_bytes, free_space = s.free_space] {
    return recording::build_storage_report(section, used, free_space);
  };
  const recording::StorageReport storage =
      co_await rt::spawn_blocking(s.blocking_pool, std::move(report));
  nlohmann::json discovered = nlohmann::json::array();
  for (const auto& d : devices) discovered.push_back(base::to_json_value(d));
  nlohmann::json cloud_json = nullptr;
  // cloudCamera stays null when there is no cloud camera summary.
  if (cloud) {
    cloud_json = {
        {"name", cloud->name}, {"sourceType", cloud->source_type}, {"total", cloud->total}};
  }
  co_return nlohmann::json{
      {"enabled", section.enabled},
      {"sourceType", section.source_type},
      {"device", section.device},
      {"cameraLinked",
       section.camera_id.has_value() && !base::trim_white_space(*section.camera_id).empty()},
      {"hasRtspSecret", has_secret},
      {"status", status_json(status)},
      {"storage", recording::storage_report_json(storage)},
      {"discoveredDevices", std::move(discovered)},
      {"cloudCamera", std::move(cloud_json)},
  };
}

UiReply save_cratescope_settings(UiServices& s, const std::vector<ArgValue>& args) {
  const bool enabled = std::get<bool>(args.at(0));
  const std::string& source_type = text_arg(args, 1);
  const std::string& device = text_arg(args, 2);
  const std::int64_t ring_hours = std::get<std::int64_t>(args.at(3));
  const std::uint64_t disk_cap_gb = std::get<std::uint64_t>(args.at(4));
  // Runs before the lock and regardless of enabled, so a refused form changes nothing.
  if (auto refusal = check_cratescope_settings(ring_hours, disk_cap_gb, source_type, device)) {
    return std::unexpected(std::move(*refusal));
  }
  auto config = s.config.write_blocking();
  auto& section = config->cratescope;
  section.enabled = enabled;
  // Stored trimmed and lowercased, the form the check compared; device is only trimmed, as case
  // can matter in an address path.
  section.source_type = base::ascii_lower(base::trim_white_space(source_type));
  section.device = std::string(base::trim_white_space(device));
  section.ring_hours = ring_hours;
  section.disk_cap_gb = disk_cap_gb;
  return saved_or_error(*config);
}

// Replies once the opener has started, not when it ends; the child moves into a shared pointer
// that reap holds, so the process object outlives this call.
boost::asio::awaitable<UiReply> open_cratescope_folder(UiServices& s, std::vector<ArgValue>) {
  std::filesystem::path dir;
  {
    auto config = co_await s.config.read();
    // The path is worked out under the lock; the file work after the block runs without it.
    dir = recording::segments_dir(config->cratescope);
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) co_return std::unexpected("录像文件夹建不出来：" + ec.message());
  // Absolute, so the opener never takes a setting such as "-x" for an option of its own.
  dir = std::filesystem::absolute(dir, ec);
  if (ec) co_return std::unexpected("录像文件夹建不出来：" + ec.message());
  const auto ex = co_await boost::asio::this_coro::executor;
  rt::ProcessOptions opener;
  opener.argv = {s.folder_opener, dir.string()};
  opener.err = rt::Stdio::Null;
  auto child = rt::Process::spawn(ex, opener);
  if (!child) co_return std::unexpected("打开文件夹失败：" + child.error().message);
  (void)rt::spawn(ex, reap(std::make_shared<rt::Process>(std::move(*child))));
  co_return nlohmann::json();
}

UiReply set_cratescope_rtsp_secret(UiServices& s, const std::vector<ArgValue>& args) {
  const std::string& password = text_arg(args, 1);
  // Checked for emptiness but otherwise stored as typed: spaces may belong to a password, whereas
  // the user name is trimmed.
  if (password.empty()) return std::unexpected(std::string(kNoPasswordText));
  auto config = s.config.write_blocking();
  // Looked up under the write lock, so the camera id cannot change between this check and the
  // save.
  const auto camera = recording_camera(*config);
  if (!camera) {
    return std::unexpected(std::string(
        "这台电脑还没有对齐云端登记的相机：请先在 WMS 打包台把相机登记到这台电脑，稍等片刻再回来填"
        "凭证"));
  }
  base::set_cratescope_rtsp_secret(*config, *camera,
                                   std::string(base::trim_white_space(text_arg(args, 0))),
                                   base::Secret(password));
  return saved_or_error(*config);
}

UiReply clear_cratescope_rtsp_secret(UiServices& s, const std::vector<ArgValue>&) {
  auto config = s.config.write_blocking();
  const auto camera = recording_camera(*config);
  if (!camera) {
    return std::unexpected(std::string("这台电脑还没有对齐云端登记的相机，没有可清除的凭证"));
  }
  base::clear_cratescope_rtsp_secret(*config, *camera);
  return saved_or_error(*config);
}

UiReply set_vision_rtsp_secret(UiServices& s, const std::vector<ArgValue>& args) {
  const std::string source(base::trim_white_space(text_arg(args, 0)));
  // The source is the key of the credential, so a blank one is refused; trimming here and in
  // clear_vision_rtsp_secret makes both use the same key.
  if (source.empty()) return std::unexpected(std::string("还没有指定要录入凭证的相机，凭证未保存"));
  const std::string& password = text_arg(args, 2);
  if (password.empty()) return std::unexpected(std::string(kNoPasswordText));
  auto config = s.config.write_blocking();
  base::set_vision_rtsp_secret(*config, source,
                               std::string(base::trim_white_space(text_arg(args, 1))),
                               base::Secret(password));
  return saved_or_error(*config);
}

UiReply clear_vision_rtsp_secret(UiServices& s, const std::vector<ArgValue>& args) {
  const std::string source(base::trim_white_space(text_arg(args, 0)));
  if (source.empty()) return std::unexpected(std::string("还没有指定要清除凭证的相机"));
  auto config = s.config.write_blocking();
  base::clear_vision_rtsp_secret(*config, source);
  return saved_or_error(*config);
}

}  // namespace hub::commands
