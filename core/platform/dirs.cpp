#include "core/platform/dirs.hpp"

#include <unistd.h>

#include <cstdlib>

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

std::filesystem::path hub_data_dir() { return data_dir() / "TernvaleHub"; }

std::filesystem::path hub_home_dir() { return home_dir() / ".ternvale-hub"; }

}  // namespace hub::platform

namespace hub::platform {

std::optional<std::string> machine_name() {
  if (auto v = env_text("COMPUTERNAME")) return v;
  if (auto v = env_text("HOSTNAME")) return v;
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) == 0) {
    const std::string_view name(buf);
    if (!name.empty() && is_valid_utf8(name)) return std::string(name);
  }
  return std::nullopt;
}

std::string host_name() { return machine_name().value_or("unknown"); }

}  // namespace hub::platform
