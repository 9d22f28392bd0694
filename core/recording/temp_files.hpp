#pragma once
// The recording's temporary files (concat lists, joined videos, key frames) live in one private
// directory (0700) of this process, so that no other user can guess, plant or read them.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace hub::recording {

// Made with mkdtemp in the system temporary directory on first use, and made anew when it is
// gone or no longer private; a failure is tried again on the next call.
std::expected<std::filesystem::path, std::string> cratescope_temp_dir();

// The label for a file name: every character other than an ASCII letter, a digit, "-" and "_"
// becomes "_" (a UUID stays as it is).
std::string temp_file_key(std::string_view label);

}  // namespace hub::recording
