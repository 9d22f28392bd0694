#pragma once
// Failure classes of an ended ffmpeg run, and the masking of URL credentials in texts that are
// logged or shown.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/api_base.hpp"

namespace hub::recording {

enum class RecorderExitKind {
  OutputWriteFailed,
  PermissionDenied,
  DeviceBusy,
  DeviceMissing,
  UnsupportedFormat,
  StreamEnded,
  AbnormalExit,
};

struct RecorderExitClass {
  RecorderExitKind kind = RecorderExitKind::AbnormalExit;
  std::string hint;
  // The telling stderr line, masked and cut to 160 characters; none without a non-blank line.
  std::optional<std::string> detail;
};

// The class of a run from its exit text (rt::ExitStatus::to_text) and its stderr tail.
RecorderExitClass classify_recorder_exit(std::string_view exit_text, std::string_view stderr_text);

// The Chinese hint shown for a class.
std::string_view recorder_exit_hint(RecorderExitKind kind);

// Every URL's user information replaced by "***".
std::string redact_url_credentials(std::string_view text);

using base::ascii_lower;

// The first `n` characters (code points) of UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t n);

}  // namespace hub::recording
