#pragma once
// The user texts of print errors, as fmt format strings: raised once, here, so every caller
// and test uses the same words.
#include <string_view>

namespace hub::print {

// Offline: printer name.
inline constexpr std::string_view kUsbNotFound = "未找到 USB 打印机: {}";
// Offline: printer address, connect error.
inline constexpr std::string_view kConnectFailed = "连接 {} 失败: {}";
// WinUsbDriverRequired: the open or claim error.
inline constexpr std::string_view kWinUsbRequired =
    "无法打开 USB 打印机（Windows 需要 WinUSB 驱动）：{}。请按设置向导用 Zadig "
    "安装驱动，或改用网口连接。";
// UsbFailed: enumeration error.
inline constexpr std::string_view kUsbEnumFailed = "枚举 USB 失败: {}";
// UsbFailed.
inline constexpr std::string_view kNoBulkOutEndpoint = "未找到 bulk OUT 端点";
// UsbFailed.
inline constexpr std::string_view kNoBulkInEndpoint = "未找到 bulk IN 端点";
// Io: why the blocking task did not complete.
inline constexpr std::string_view kUsbTaskFailed = "USB 任务异常: {}";
// Io: transfer error.
inline constexpr std::string_view kUsbSendFailed = "USB 发送失败: {}";
// Io: write error.
inline constexpr std::string_view kSendFailed = "发送失败: {}";
// BadAddress: the address text.
inline constexpr std::string_view kBadAddressPort = "地址端口非法: {}";
// BadAddress: printer name.
inline constexpr std::string_view kDocPrinterNoZpl =
    "「{}」是文档打印机，不支持 ZPL 标签直发；请在打印任务中选择标签打印机";
// BadAddress.
inline constexpr std::string_view kQueueNoZpl =
    "Windows 打印队列不支持标签（ZPL）直通打印，请把标签打印机改用 USB 或网口连接";
// BadAddress: the connection text.
inline constexpr std::string_view kUnknownConnection = "未知连接方式: {}";
// PaperTooSmall: printer name, loaded paper, label size.
inline constexpr std::string_view kPaperTooSmall =
    "「{}」现在装的是 {} 纸，这张标签需要 {}，打上去会裁掉内容。请换大纸，或改选装了大纸的打印机。";
// The fixed user text of Timeout.
inline constexpr std::string_view kTimeoutMessage =
    "打印机半天没反应（响应超时）。请检查打印机是不是开着、连接线插好没有。";

}  // namespace hub::print
