#pragma once
// The log lines and diagnostic events of the cloud sync supervisor, the job channel and the
// Realtime session's own work (fmt patterns, written under kCloudLogTarget).
#include <string_view>

namespace hub::cloud {

inline constexpr std::string_view kSyncBecameReady =
    "云同步状态变化：未就绪 → 就绪（已配对且云凭证已绑定）";
inline constexpr std::string_view kSyncBecameUnready =
    "云同步状态变化：就绪 → 未就绪（未配对或云凭证未绑定）";
inline constexpr std::string_view kSyncRecovered = "云同步状态变化：台账同步降级 → 恢复正常";
inline constexpr std::string_view kSyncDegraded =
    "云同步状态变化：台账同步正常 → 降级运行（只读兜底映射）";
// error: the sync's error text, the back-off in whole seconds.
inline constexpr std::string_view kSyncLedgerFailed =
    "台账同步失败: {}；打印任务通道降级运行，{}s 后重试同步";

inline constexpr std::string_view kSyncDiagStep = "cloud_sync";
inline constexpr std::string_view kSyncUnreachableCode = "CLOUD_UNREACHABLE";
inline constexpr std::string_view kSyncUnreachableMessage =
    "云同步转为未就绪（未配对或云凭证未绑定）";
inline constexpr std::string_view kSyncDegradedCode = "CLOUD_DEGRADED_READONLY";
inline constexpr std::string_view kSyncDegradedMessage =
    "云同步转为降级运行（台账同步失败，只读兜底）";

// warn: the Realtime session's end.
inline constexpr std::string_view kChannelToPolling = "{}，转 3s 轮询兜底";
inline constexpr std::string_view kChannelResyncFailed = "台账重同步失败: {}";
inline constexpr std::string_view kChannelConfigChanged = "云配置变更，重新同步";

inline constexpr std::string_view kSessionResyncSkipped = "台账变更重同步跳过：云同步未就绪";
// Followed by the sync's error text.
inline constexpr std::string_view kSessionResyncFailed = "台账变更重同步失败，稍后重试: ";
inline constexpr std::string_view kSessionResynced = "检测到打印机台账变更，已重新同步云端";

}  // namespace hub::cloud
