#include "core/recording/temp_files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/platform/fs.hpp"

namespace hub::recording {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> cratescope_temp_dir() {
  static std::mutex mutex;
  static std::optional<fs::path> made;
  const std::lock_guard lock(mutex);
  // Checked on every use: a temp cleaner may have removed it, or something else taken its name.
  // Such a one is replaced by a new directory, never repaired.
  if (made && platform::check_private_directory(*made)) return *made;
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec.message());
  std::string pattern = (base / "cratescope-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(std::string(std::strerror(errno)));
  made = fs::path(pattern);
  return *made;
}

std::string temp_file_key(std::string_view label) {
  std::string out(label);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

}  // namespace hub::recording
