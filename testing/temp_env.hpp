#pragma once
// Test fixture support: a private temporary directory and environment variables that are
// restored when the fixture goes, so tests never touch the user's APPDATA or HOME.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hub::testing {

// Creates a fresh 0700 directory under the system temp dir; removes it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets environment variables for its lifetime, restoring the old values after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temp dir with APPDATA, HOME, XDG_DATA_HOME and XDG_CONFIG_HOME pointed inside it.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path appdata() const { return dir_.path() / "appdata"; }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace hub::testing
