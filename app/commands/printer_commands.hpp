#pragma once
// Bodies of the printer commands: the configured printers, discovery, the test page and the
// paper-change impact.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/ui_args.hpp"
#include "app/commands/ui_call.hpp"
#include "core/base/config.hpp"

namespace hub::commands {

inline constexpr std::string_view kPrinterNotConfiguredText = "找不到该打印机的本地配置";
inline constexpr std::string_view kPaperBoundsText =
    "纸张尺寸不对：宽和高都要在 0 到 48 英寸之间。";
inline constexpr float kMaxPaperInches = 48.0f;
inline constexpr std::string_view kCupsIdText =
    "cups: 打印机无法打印；打印队列请用 spooler:队列名 登记（如 spooler:Office）";
inline constexpr std::string_view kTestLabelTitle = "Kelvra Hub Test";
inline constexpr std::string_view kTestPageTitle = "Ternvale Lumarok - Test Page";
inline constexpr std::string_view kTestDocFilePrefix = "ternvale-hub-test-doc";
inline constexpr std::size_t kTestLabelNameChars = 40;

// The connection and address a registered device id stands for; the refusal text otherwise.
std::expected<std::pair<std::string, std::string>, std::string> printer_connection_of(
    std::string_view device_id);

// Whether a width and height, in inches, lie within (0, 48]; a NaN does not.
bool paper_within_bounds(float w_in, float h_in);

// The printer name as the test label prints it: "^", "~" and control characters removed
// (each would start a ZPL command or break the field), then the first 40 characters.
std::string test_label_name(std::string_view name);

// The test label's ZPL text, `time_text` as "%Y-%m-%d %H:%M".
std::string test_label_zpl(const base::PrinterEntry& printer, std::string_view time_text);

// Of the queued jobs in a print_jobs reply, how many need more paper than `paper`.
std::uint64_t count_unfit_jobs(const nlohmann::json& jobs, const base::PaperSize& paper);

UiReply list_configured_printers(UiServices& s, const std::vector<ArgValue>& args);
UiReply register_printer(UiServices& s, const std::vector<ArgValue>& args);
UiReply remove_printer(UiServices& s, const std::vector<ArgValue>& args);
UiReply prune_unselected_printers(UiServices& s, const std::vector<ArgValue>& args);
UiReply set_printer_kind(UiServices& s, const std::vector<ArgValue>& args);
UiReply set_printer_paper(UiServices& s, const std::vector<ArgValue>& args);
UiReply set_default_label_printer(UiServices& s, const std::vector<ArgValue>& args);
UiReply set_default_document_printer(UiServices& s, const std::vector<ArgValue>& args);
boost::asio::awaitable<UiReply> discover_printers(UiServices& s, std::vector<ArgValue> args);
boost::asio::awaitable<UiReply> test_print(UiServices& s, std::vector<ArgValue> args);
boost::asio::awaitable<UiReply> get_paper_change_impact(UiServices& s, std::vector<ArgValue> args);

}  // namespace hub::commands
