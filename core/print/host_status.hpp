#pragma once
// Printer states and the ZPL host-status ("~HS") exchange that reports them.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hub::print {

// Numbered in this order wherever a state is passed around.
enum class PrinterState : std::uint8_t {
  Ready,
  OutOfPaper,
  RibbonOut,
  HeadOpen,
  Paused,
  Offline,
  Unknown,
};

// "ready", "out_of_paper", "ribbon_out", "head_open", "paused", "offline", "unknown".
std::string_view printer_state_text(PrinterState state);

// "~HS" CR LF.
inline constexpr std::string_view kHostStatusQuery = "~HS\r\n";
// The most bytes of a reply read at once.
inline constexpr std::size_t kHostStatusReplyMax = 4096;

// The state a host-status reply reports (never offline); unknown when it holds no frame.
PrinterState parse_host_status(std::string_view reply);

}  // namespace hub::print
