#pragma once
// Masking of what a diagnostic message must not carry off the machine: queries of web
// addresses and paths, the directories of absolute paths, bearer tokens, values of sensitive
// keys and six-digit numbers. Works on code points; pure.
#include <string>
#include <string_view>

namespace hub::diag {

// The six passes in order, each on the output of the one before. Bytes that are not UTF-8
// come out as U+FFFD.
std::string redact_diag_message(std::string_view text);

}  // namespace hub::diag
