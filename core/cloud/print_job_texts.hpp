#pragma once
// The texts of the cloud print jobs: log lines (the updater's print-activity check reads them
// as written), the error texts written back into `print_jobs` rows and the failure codes.
#include <cstddef>
#include <string_view>

namespace hub::cloud {

// How much of an error text a log line carries: the fixed texts fit whole, a cause from a peer
// or the OS is cut.
inline constexpr std::size_t kLogTextBytes = 1024;

inline constexpr std::string_view kPrintJobsTable = "print_jobs";

// Row statuses.
inline constexpr std::string_view kJobQueued = "queued";
inline constexpr std::string_view kJobPrinting = "printing";
inline constexpr std::string_view kJobDone = "done";
inline constexpr std::string_view kJobFailed = "failed";

inline constexpr std::string_view kDocumentJobKind = "document";
inline constexpr std::string_view kDocumentPrinterKind = "document";

// The step of a print job's diagnostic event.
inline constexpr std::string_view kPrintDiagStep = "print";

// Codes of failures that are not print errors.
inline constexpr std::string_view kDeviceNotFoundCode = "DEVICE_NOT_FOUND";
inline constexpr std::string_view kJobContentMissingCode = "JOB_CONTENT_MISSING";
inline constexpr std::string_view kKindMismatchCode = "DOC_PRINTER_KIND_MISMATCH";
inline constexpr std::string_view kPrintTimeoutCode = "PRINT_TIMEOUT";
inline constexpr std::string_view kPrintUnconfirmedCode = "PRINT_UNCONFIRMED";

// Log lines: claim ({} job id; then the error text).
inline constexpr std::string_view kClaimFailedLog = "领取任务 {} 失败: {}";
inline constexpr std::string_view kClaimedLog = "领取任务 {} 成功";
inline constexpr std::string_view kClaimRefusedLog = "任务 {} 已被取消或抢走，跳过";
// Log lines: printing (job id, printer name, copies[, bytes]).
inline constexpr std::string_view kLabelSendLog = "任务 {} 发送到打印机「{}」（{} 份）";
inline constexpr std::string_view kLabelPrintedLog = "任务 {} 打印完成";
inline constexpr std::string_view kDocumentSendLog =
    "任务 {} 发送到文档打印机「{}」（{} 份，{} 字节）";
inline constexpr std::string_view kDocumentPrintedLog = "任务 {} 文档打印完成";
// Log lines of failures (job id, error text).
inline constexpr std::string_view kJobFailedLog = "任务 {} 失败: {}";
inline constexpr std::string_view kLabelPrintFailedLog = "任务 {} 打印失败: {}";
inline constexpr std::string_view kLabelUnconfirmedLog = "任务 {} 打印失败: [PRINT_UNCONFIRMED] {}";
inline constexpr std::string_view kDocumentPrintFailedLog = "任务 {} 文档打印失败: {}";
// Log lines of the write-back (job id, error text) and of the pull (error text).
inline constexpr std::string_view kWriteBackFailedLog = "回写任务 {} 状态失败: {}";
inline constexpr std::string_view kPullFallbackLog = "带纸型列拉取任务失败（{}），降级旧列集重试";
inline constexpr std::string_view kPullFailedLog = "拉取任务失败: {}";

// Error texts written back with "failed" ({} the printer's name where there is one).
inline constexpr std::string_view kDeviceNotFoundText =
    "Hub 未注册该打印机（云端设备与本地配置对不上）";
inline constexpr std::string_view kZplMissingText = "任务缺少 ZPL 内容";
inline constexpr std::string_view kLabelOnDocumentPrinterText =
    "「{}」是文档打印机（A4），不支持 ZPL 标签任务；请在提交打印时选择标签打印机";
inline constexpr std::string_view kUnconfirmedText =
    "已发送到打印机队列，但没等到出纸确认（打印机可能离线或队列堵住）。请到打印机旁确认；没出纸可以"
    "在"
    "打印中心重打。";
inline constexpr std::string_view kLabelTimeoutText =
    "打印超时（30 秒无响应），请检查打印机电源与连接";
inline constexpr std::string_view kDocumentOnLabelPrinterText =
    "「{}」是标签打印机，不能打单据（PDF）；请在提交打印时选择文档打印机";
inline constexpr std::string_view kDocumentMissingText = "任务缺少文档内容";
inline constexpr std::string_view kNotPdfText = "文档内容不是有效的 PDF，已取消打印";
inline constexpr std::string_view kTempWriteFailedText = "文档落盘失败，无法打印: ";
// A document past the reply cap ({} its size in MiB): it can never be read, so the job ends.
inline constexpr std::string_view kDocumentTooLargeText =
    "文档内容超过 {} MB 的读取上限，无法拉取，已取消打印";
inline constexpr std::string_view kDocumentTimeoutText =
    "打印超时（120 秒无响应），请检查打印机电源与连接";

// The messages of decode_document_base64.
inline constexpr std::string_view kBase64LengthText = "文档内容编码损坏（base64 长度不对）";
inline constexpr std::string_view kBase64PaddingText = "文档内容编码损坏（base64 填充不对）";
inline constexpr std::string_view kBase64AlphabetText = "文档内容编码损坏（base64 含非法字符）";

inline constexpr std::string_view kPullDocumentFailedLog = "拉取任务 {} 的文档失败: {}";

// The pull's column sets of a page: the full one, then the older one without the paper size.
// A page carries no document (each is fetched on its own, just before its job runs) and ends
// with the creation time the next page resumes after.
inline constexpr std::string_view kPullColumns =
    "id,device_id,job_kind,zpl_content,document_name,copies,paper_w_in,paper_h_in,created_at";
inline constexpr std::string_view kPullOlderColumns =
    "id,device_id,job_kind,zpl_content,document_name,copies,created_at";
inline constexpr std::string_view kPullDocumentColumn = "document_content";
// Rows per page: a backlog of any size drains page by page, each reply small.
inline constexpr std::size_t kPullPageRows = 50;

}  // namespace hub::cloud
