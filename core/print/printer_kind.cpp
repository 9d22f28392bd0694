#include "core/print/printer_kind.hpp"

#include <algorithm>
#include <array>

namespace hub::print {

std::string guess_printer_kind(std::string_view name) {
  // ASCII folding is enough: no character outside ASCII lower-cases into the letters of
  // these words.
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 5> kLabelWords = {"zebra", "label", "thermal",
                                                                  "zpl", "barcode"};
  const bool label = std::ranges::any_of(
      kLabelWords, [&](std::string_view word) { return lower.find(word) != std::string::npos; });
  return label ? "label" : "document";
}

}  // namespace hub::print
