#pragma once
// The kind a printer is taken for when nobody names it.
#include <string>
#include <string_view>

namespace hub::print {

// "label" when the name, lower-cased, contains "zebra", "label", "thermal", "zpl" or
// "barcode"; else "document".
std::string guess_printer_kind(std::string_view name);

}  // namespace hub::print
