#pragma once
// The fixed texts of the device ledger: its log lines (fmt patterns, written under
// kCloudLogTarget) and the error texts of a run. The update self-check reads the completion
// line and its prefix back from hub.log.
#include <string_view>

namespace hub::cloud {

inline constexpr std::string_view kCloudLogTarget = "cloud";

// info: hub row id, mapped printers, configured scales.
inline constexpr std::string_view kLedgerSyncDone =
    "台账同步完成：hub={}，打印机 {} 台、电子秤 {} 台";
// What the self-check looks for.
inline constexpr std::string_view kLedgerSyncDonePrefix = "台账同步完成：hub=";

// warn: the load error text.
inline constexpr std::string_view kRereadFailed =
    "回填 hub_row_id 时重读磁盘配置失败，退回内存快照保存: {}";
// warn: the save error text; the live configuration holds the id regardless.
inline constexpr std::string_view kWriteBackSaveFailed = "回填 hub_row_id 保存配置失败: {}";

// warn: printer name, the row's (cloud) warehouse, the binding's (local) warehouse.
inline constexpr std::string_view kWarehouseDrift =
    "设备 {} 的仓库口径漂移：后台已改挂到 {}，本地配置仍是 {}，本轮同步不覆盖后台（以云端为准）";

// Clean-up of leftover rows: name, id, and for failures the error text.
inline constexpr std::string_view kPrinterRowDeleted =
    "台账残留清理：已删除云端设备行「{}」（{}），本地已移除该打印机";
inline constexpr std::string_view kPrinterRowMissed =
    "台账残留清理未命中云端行「{}」（{}）：删除未实际生效，下次同步复核";
inline constexpr std::string_view kPrinterRowDeleteFailed =
    "台账残留清理失败（「{}」{}）：{}，下次同步重试";
inline constexpr std::string_view kScaleRowDeleted =
    "台账残留清理：已删除云端电子秤行「{}」（{}），本地已移除该秤";
inline constexpr std::string_view kScaleRowMissed =
    "台账残留清理未命中云端电子秤行「{}」（{}），下次同步复核";
inline constexpr std::string_view kScaleRowDeleteFailed =
    "电子秤残留清理失败（「{}」{}）：{}，下次同步重试";

// warn: the error text.
inline constexpr std::string_view kTouchLastSeenFailed = "刷新 devices last_seen_at 失败: {}";

// The read-only fallback.
inline constexpr std::string_view kFallbackHubRowUnknown =
    "兜底恢复：Hub 云端行未知，mapping 为空，等同步恢复";
inline constexpr std::string_view kFallbackRowsFailed = "兜底恢复：读取已有设备行失败: {}";
inline constexpr std::string_view kFallbackRecovered =
    "兜底恢复：台账同步降级中，已恢复 {} 台打印机的云端映射";
inline constexpr std::string_view kWesClaimOffNotice =
    "WES 领取默认关闭（硬门未全绿）：本进程只补传 outbox 不领取；启用须设 "
    "LUMAROK_WES_CLAIM_ENABLED=1 并先核 cloud WES 段硬门清单";

// Errors of a run.
inline constexpr std::string_view kHubRowNoId = "lumaroks 建行未返回 id";
// Followed by the printer name.
inline constexpr std::string_view kDeviceRowNoId = "devices 建行未返回 id: ";

}  // namespace hub::cloud
