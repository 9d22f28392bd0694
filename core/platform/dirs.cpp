#include "core/platform/dirs.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/platform/utf8.hpp"

namespace hub::platform {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::filesystem::path data_dir() {
  if (auto v = env_text("APPDATA")) return *v;
  if (auto v = env_text("XDG_DATA_HOME"); v && !v->empty()) return *v;
  if (auto v = env_text("HOME"); v && !v->empty()) {
    return std::filesystem::path(*v) / ".local" / "share";
  }
  return ".";
}

std::filesystem::path home_dir() {
  if (auto v = env_text("HOME")) return *v;
  if (auto v = env_text("USERPROFILE")) return *v;
  return ".";
}

namespace {

// A user-dirs value: "$HOME" followed by nothing or "/...", or an absolute path.
std::optional<std::filesystem::path> user_dir_value(std::string_view v) {
  if (v == "$HOME" || v == "$HOME/") return home_dir();
  if (v.starts_with("$HOME/")) return home_dir() / std::string(v.substr(6));
  if (v.starts_with('/')) return std::filesystem::path(std::string(v));
  return std::nullopt;
}

std::optional<std::filesystem::path> download_dir_from_file() {
  std::filesystem::path config = home_dir() / ".config";
  if (auto v = env_text("XDG_CONFIG_HOME"); v && v->starts_with('/')) config = *v;
  std::ifstream in(config / "user-dirs.dirs");
  std::optional<std::filesystem::path> found;
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0) continue;
    const auto open = start + kKey.size();
    const auto close = line.find('"', open);
    if (close == std::string::npos) continue;
    // The last assignment wins, as when the shell sources the file.
    if (auto dir = user_dir_value(std::string_view(line).substr(open, close - open))) found = dir;
  }
  return found;
}

}  // namespace

std::filesystem::path download_dir() {
  if (auto dir = download_dir_from_file()) return *dir;
  if (auto v = env_text("XDG_DOWNLOAD_DIR")) {
    if (auto dir = user_dir_value(*v)) return *dir;
  }
  return home_dir() / "Downloads";
}

std::filesystem::path hub_data_dir() { return data_dir() / "TernvaleHub"; }

std::filesystem::path hub_home_dir() { return home_dir() / ".ternvale-hub"; }

}  // namespace hub::platform

namespace hub::platform {

std::optional<std::string> system_host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return std::nullopt;
  const std::string_view name(buf);
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> recent_system_host_name(std::chrono::steady_clock::time_point now) {
  struct Recent {
    bool asked = false;
    std::chrono::steady_clock::time_point at;
    std::optional<std::string> name;
  };
  thread_local Recent recent;
  if (!recent.asked || now < recent.at || now - recent.at >= std::chrono::seconds(1)) {
    recent.name = system_host_name();
    recent.at = now;
    recent.asked = true;
  }
  return recent.name;
}

std::optional<std::string> machine_name() {
  if (auto v = env_text("COMPUTERNAME")) return v;
  if (auto v = env_text("HOSTNAME")) return v;
  return recent_system_host_name();
}

std::string host_name() { return machine_name().value_or("unknown"); }

}  // namespace hub::platform
