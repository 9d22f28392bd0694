/*
 * Turns the end of an ffmpeg run into a failure class, a hint for people and one telling stderr
 * line. The stderr text is lowered once for the substring tests that pick the class, the hint is
 * looked up by that class, and the detail is taken from the lines in their own case. The functions
 * work on their arguments alone and keep no state between calls.
 */
#include "core/recording/recorder_exit.hpp"

#include <array>
#include <initializer_list>
#include <vector>

#include "core/base/api_base.hpp"

namespace hub::recording {
namespace {

constexpr std::size_t kDetailChars = 160;

bool has_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// The returned views point into `text`, so it has to outlive them.
std::vector<std::string_view> non_blank_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const auto nl = text.find('\n');
    std::string_view line = base::trim_white_space(text.substr(0, nl));
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

// The last line with "error" wins, but ffmpeg's closing "Error opening output files:" line is
// taken only when no other line has the word. Without the word anywhere, the last line is the
// answer.
std::optional<std::string_view> detail_line(const std::vector<std::string_view>& lines) {
  constexpr std::string_view kOutputFiles = "error opening output files:";
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string lower = ascii_lower(*it);
    if (lower.find("error") != std::string::npos && !lower.starts_with(kOutputFiles)) return *it;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (ascii_lower(*it).find("error") != std::string::npos) return *it;
  }
  if (lines.empty()) return std::nullopt;
  return lines.back();
}

// The first match wins, so the order ranks the causes: "error opening output: permission denied"
// gives OutputWriteFailed, not PermissionDenied. The phrases must be lower case to match `lower`;
// the exit text keeps its case and counts only when no stderr phrase matched.
RecorderExitKind decide(std::string_view exit_text, std::string_view lower) {
  using K = RecorderExitKind;
  if (has_any(lower, {"error opening output", "not overwriting", "no space left",
                      "read-only file system"})) {
    return K::OutputWriteFailed;
  }
  if (has_any(lower, {"busy", "in use"})) return K::DeviceBusy;
  if (has_any(lower, {"no such device", "not found"})) return K::DeviceMissing;
  if (has_any(lower, {"permission", "not authorized", "operation not permitted", "denied"})) {
    return K::PermissionDenied;
  }
  // Both groups must match: "invalid argument" alone falls through to the exit text.
  if (has_any(lower, {"not supported", "invalid argument"}) &&
      has_any(lower, {"framerate", "frame rate", "video_size", "resolution", "format"})) {
    return K::UnsupportedFormat;
  }
  if (exit_text.find("SIGABRT") != std::string_view::npos) return K::PermissionDenied;
  if (exit_text.find("exit status: 0") != std::string_view::npos) return K::StreamEnded;
  return K::AbnormalExit;
}

}  // namespace

std::string_view recorder_exit_hint(RecorderExitKind kind) {
  // Indexed by the enum's value, so the order here must follow RecorderExitKind.
  static constexpr std::array<std::string_view, 7> kHints = {
      "录像文件没能写进磁盘（磁盘空间不足或片段目录不可写）——请检查片段目录所在磁盘的剩余空间，"
      "处理好后录像会自动恢复",
      "多半是相机权限被系统拒绝或没有被记住——请打开系统设置 → 隐私与安全性 → 相机，确认 "
      "Ternvale Lumarok 在列表里且开关已打开；改好后把打包录像关掉再打开一次",
      "摄像头被其它程序占用了——请关掉正在用相机的程序（视频会议、相机 App 等），录像会自动恢复",
      "摄像头找不到了（可能被拔掉或换了接口）——请重新插好摄像头，录像会自动恢复",
      "摄像头不支持当前设置的分辨率或帧率——请把打包录像的分辨率或帧率调低一档",
      "摄像头画面中途断了（多为相机权限被系统收回、或摄像头被其它程序接管）——请确认相机权限与"
      "摄像头连接，录像会自动恢复",
      "录像进程异常退出",
  };
  return kHints[static_cast<std::size_t>(kind)];
}

std::string cut_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {  // a lead byte starts the next character
      // Stops at the lead byte of character n + 1, so no character is split: with n = 1, "é!" (C3
      // A9 21) stops at index 2 and keeps both bytes of "é".
      if (count == n) break;
      ++count;
    }
  }
  return std::string(text.substr(0, i));
}

RecorderExitClass classify_recorder_exit(std::string_view exit_text, std::string_view stderr_text) {
  const std::string lower = ascii_lower(stderr_text);
  RecorderExitClass out;
  out.kind = decide(exit_text, lower);
  out.hint = std::string(recorder_exit_hint(out.kind));
  const auto lines = non_blank_lines(stderr_text);
  // Masked before it is cut: cutting first could drop the "@" by which a credential is recognised.
  if (auto line = detail_line(lines))
    out.detail = cut_chars(redact_url_credentials(*line), kDetailChars);
  return out;
}

std::string redact_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) {
      out += text;
      return out;
    }
    out += text.substr(0, scheme_end + 3);
    text.remove_prefix(scheme_end + 3);
    const auto authority_end = text.find_first_of(" \"#'/?\\");
    const std::string_view authority = text.substr(0, authority_end);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos && at != 0) {
      out += "***";
      text.remove_prefix(at);
    }
  }
}

}  // namespace hub::recording
