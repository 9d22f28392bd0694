#pragma once
// Label printing: one ZPL job, checked against the printer's kind and loaded paper, handed
// unchanged to the printer's USB link or raw TCP port once per copy.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "core/base/config.hpp"
#include "core/print/print_env.hpp"
#include "core/print/print_error.hpp"

namespace hub::print {

inline constexpr std::uint32_t kMaxLabelCopies = 999;
// Added to each side of the loaded paper before comparing, in inches.
inline constexpr float kPaperFitToleranceIn = 0.02f;

// 0 becomes 1, anything above 999 becomes 999.
std::uint32_t clamp_label_copies(std::uint32_t copies);

// Whether a label of `required` fits on `loaded`, side by side without rotation, in 32-bit
// floats; a NaN never fits.
bool label_fits_paper(const base::PaperSize& loaded, const base::PaperSize& required);

// Prints `data` `copies` times (clamped) on a label printer; only ever yields printed. Holds
// no lock and keeps nothing between calls. Once `stop` is requested, or the awaiting
// coroutine is cancelled, no further copy starts and the transfer or write in progress is
// stopped; copies already sent stay printed.
[[nodiscard]] boost::asio::awaitable<std::expected<PrintOutcome, PrintError>> print_zpl(
    base::PrinterEntry printer, std::string data, std::uint32_t copies,
    std::optional<base::PaperSize> required_paper, PrintEnv env, std::stop_token stop = {});

}  // namespace hub::print
