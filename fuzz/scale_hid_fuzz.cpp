// parse_hid_report: no crash; a reading has a finite weight and a known unit, an error a text.
#include <cmath>
#include <cstdlib>
#include <span>

#include "core/platform/utf8.hpp"
#include "core/scale/hid_scale.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = hub::scale::parse_hid_report(std::span<const std::uint8_t>(data, size));
  if (parsed) {
    if (!std::isfinite(parsed->weight_g)) std::abort();
    const std::string& u = parsed->unit;
    if (u != "mg" && u != "g" && u != "kg" && u != "oz" && u != "lb") std::abort();
  } else {
    const std::string text = parsed.error().display_text();
    if (text.empty() || !hub::platform::is_valid_utf8(text)) std::abort();
  }
  return 0;
}
