#pragma once
// The log lines of the cloud feeds of cameras (fmt patterns, written under the cloud module's
// target): the recording camera back-fill and the vision camera sync.
#include <string_view>

namespace hub::vision {

inline constexpr std::string_view kBackfillPullFailed =
    "cratescope 云端相机拉取失败（下轮重试）: {}";
inline constexpr std::string_view kBackfillRereadFailed =
    "cratescope 相机回填重读磁盘配置失败（下轮重试）: {}";
inline constexpr std::string_view kBackfillSaveFailed =
    "cratescope 相机回填落盘失败（下轮重试）: {}";
inline constexpr std::string_view kBackfillDone =
    "cratescope: 已按云端登记回填本机相机（录像开关仍关，等本机亲手打开）";
// A registered camera the recorder must not be pointed at.
inline constexpr std::string_view kBackfillRefused = "cratescope 云端登记的相机 {} 未回填: {}";
inline constexpr std::string_view kBackfillUnknownType = "录像不支持的相机类型「{}」";
inline constexpr std::string_view kBackfillBadScheme = "RTSP 相机地址的协议「{}」不是 rtsp/rtsps";

inline constexpr std::string_view kVisionPullFailed = "vision 云端源拉取失败（下轮重试）: {}";
inline constexpr std::string_view kCredentialSetWritten =
    "vision: 已回填源 {} 的 credential_set 为 {}（与本地保险库事实对齐）";
inline constexpr std::string_view kCredentialSetFailed =
    "vision credential_set 回填失败（下轮重试）: {}";
inline constexpr std::string_view kClockWriteBackFailed =
    "vision 对时结果回填失败（下轮审计再报）: {}";

}  // namespace hub::vision
