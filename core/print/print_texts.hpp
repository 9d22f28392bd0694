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

// Document printing. DocKindMismatch: printer name.
inline constexpr std::string_view kDocKindMismatch = "「{}」是标签打印机，打单据请选普通打印机";
// DocInvalidPdf.
inline constexpr std::string_view kDocNotPdf = "文档内容不是有效的 PDF，已取消打印";
// DocFailed.
inline constexpr std::string_view kDocUsbRefused =
    "文档打印暂不支持 USB 直连的打印机，请把这台打印机装成系统打印机（打印队列/CUPS）或用网络连接";
// Io: the read error.
inline constexpr std::string_view kDocReadFailed = "读取 PDF 文件失败: {}";
// DocFailed: why the blocking task did not complete.
inline constexpr std::string_view kDocTaskFailed = "文档打印任务异常: {}";
// DocEngineMissing.
inline constexpr std::string_view kDocEngineMissing =
    "打印组件缺失，请重装 Lumarok，或先用浏览器打印";
// DocEngineMissing: the loader's reason.
inline constexpr std::string_view kDocEngineLoadFailed =
    "打印组件加载失败（{}），请重装 Lumarok，或先用浏览器打印";
// DocInvalidPdf: the file system's or the engine's reason.
inline constexpr std::string_view kDocOpenFailed =
    "单据文件打开失败，请重试；还不行改用浏览器打印（{}）";
// DocInvalidPdf.
inline constexpr std::string_view kDocNoPages = "单据文件没有可打印的页面";
// DocFailed: the page count, the limit.
inline constexpr std::string_view kDocTooManyPages =
    "单据页数太多（共 {} 页），已取消打印；请拆分后分批打印（一次最多 {} 页）";
// DocFailed: the system's reason.
inline constexpr std::string_view kDocQueueOpenFailed = "打开打印机失败: {}";
// DocFailed.
inline constexpr std::string_view kDocModeFailed = "读取打印机设置失败";
// DocFailed.
inline constexpr std::string_view kDocContextFailed =
    "连接打印机失败，请检查打印机电源和连接后重试";
// DocFailed: the document was not started or not ended.
inline constexpr std::string_view kDocNotAccepted = "打印机没接受打印任务，请检查打印机状态后重试";
// DocFailed: the job's time limit passed.
inline constexpr std::string_view kDocCancelled = "打印已停止：等待太久已取消，纸没打全请重新打印";
// DocFailed: the engine's reason.
inline constexpr std::string_view kDocRenderFailed = "单据渲染失败: {}";
// DocFailed.
inline constexpr std::string_view kDocBlankPage = "单据渲染出空白页，已取消打印";
// DocFailed.
inline constexpr std::string_view kDocPageFailed = "打印机分页失败";
// DocFailed.
inline constexpr std::string_view kDocDrawFailed = "把单据送到打印机时失败";
// DocFailed: the document job's time limit.
inline constexpr std::string_view kDocJobTimedOut =
    "打印机半天没响应，请检查打印机电源和连接后重试";
// DocFailed: the document job stood still in the hub's own rendering for the time limit.
inline constexpr std::string_view kDocHubTooSlow =
    "Hub 渲染单据的一页超过 {} 秒仍未完成，已取消打印；请把单据拆小或降低图片精度后重试";
// Io: why a label printing task ended without an outcome.
inline constexpr std::string_view kLabelTaskFailed = "打印任务异常: {}";

}  // namespace hub::print
