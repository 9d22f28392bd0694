#pragma once
// The log lines of the print jobs, written once here: the updater's print-activity
// check reads them back from hub.log, pairing each job's opening line with its closing line by
// the text after "job_id=" (up to a blank or a comma, full-width included).
#include <array>
#include <string_view>

namespace hub::print {

// What the reader looks for.
inline constexpr std::string_view kJobIdMarker = "job_id=";
inline constexpr std::array<std::string_view, 2> kPrintJobOpenMarkers = {"收到打印任务",
                                                                         "收到任务: job_id="};
inline constexpr std::array<std::string_view, 2> kPrintJobCloseMarkers = {"打印任务成功",
                                                                          "打印任务失败"};

// fmt formats. Opening lines: job id, printer name, device id, copies, bytes.
inline constexpr std::string_view kLabelJobReceivedLog =
    "收到打印任务：job_id={}，打印机={}（{}），{} 份，{} 字节";
// Printer name, device id, job id, file name, bytes, copies, paper, duplex.
inline constexpr std::string_view kDocumentJobReceivedLog =
    "[{}|{}] printer.print_document 收到任务: job_id={} file_name={} bytes={} copies={} "
    "paper={} duplex={}";

// Closing lines: job id, printer name (and the error's debug form).
inline constexpr std::string_view kLabelJobPrintedLog = "打印任务成功：job_id={}，打印机={}";
inline constexpr std::string_view kLabelJobSpooledLog =
    "打印任务成功：job_id={}，打印机={}（已排队，未确认出纸）";
inline constexpr std::string_view kLabelJobFailedLog =
    "打印任务失败：job_id={}，打印机={}，错误: {}";
inline constexpr std::string_view kDocumentJobPrintedLog = "文档打印任务成功：job_id={}，打印机={}";
inline constexpr std::string_view kDocumentJobFailedLog =
    "文档打印任务失败：job_id={}，打印机={}，错误: {}";

}  // namespace hub::print
