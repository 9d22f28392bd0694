#pragma once
// The log lines of the test print command, written once here: the updater's print-activity
// check reads them back from hub.log, pairing the opening line with its closing line by the
// printer name between "「" and "」".
#include <array>
#include <string_view>

namespace hub::print {

// fmt formats ({} the printer's name; then the error text).
inline constexpr std::string_view kTestPrintStartLog = "测试打印 → 「{}」";
inline constexpr std::string_view kDocumentTestPrintStartLog = "文档测试打印 → 「{}」";
inline constexpr std::string_view kTestPrintSentLog = "测试打印「{}」已发送";
inline constexpr std::string_view kTestPrintTimeoutLog = "测试打印「{}」超时（25s 无响应）";
inline constexpr std::string_view kTestPrintFailedLog = "测试打印「{}」失败: {}";
inline constexpr std::string_view kDocumentTestPrintSentLog = "文档测试打印「{}」已发送";
inline constexpr std::string_view kDocumentTestPrintTimeoutLog =
    "文档测试打印「{}」超时（120s 无响应）";
inline constexpr std::string_view kDocumentTestPrintFailedLog = "文档测试打印「{}」失败: {}";

// What the reader looks for.
inline constexpr std::array<std::string_view, 2> kTestPrintOpenMarkers = {"测试打印 →",
                                                                          "文档测试打印 →"};
inline constexpr std::string_view kTestPrintCloseMarker = "测试打印「";
inline constexpr std::array<std::string_view, 3> kTestPrintEndWords = {"已发送", "失败", "超时"};

}  // namespace hub::print
