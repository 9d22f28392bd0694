// Placeholder until the hub log lands: loggers without outputs.
#include "core/base/log.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "core/platform/dirs.hpp"

namespace hub::log {
namespace {
std::atomic<bool> g_debug{true};
}

spdlog::logger& get(std::string_view target) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::lock_guard lock(mu);
  auto it = loggers.find(target);
  if (it == loggers.end()) {
    it = loggers.emplace(std::string(target), std::make_shared<spdlog::logger>(std::string(target)))
             .first;
  }
  return *it->second;
}

std::expected<void, std::string> init_logging() { return {}; }
std::filesystem::path hub_home_dir() { return platform::hub_home_dir(); }
std::filesystem::path log_file_path() { return hub_home_dir() / "hub.log"; }
std::expected<std::vector<std::string>, std::string> read_log_tail(std::size_t) { return {}; }
void diag_log(std::string message) {
  if (g_debug) get("diag").info("{}", message);
}
void set_debug_logging(bool on) { g_debug = on; }
bool debug_logging() { return g_debug; }
std::string format_local_time(std::chrono::system_clock::time_point) { return {}; }

}  // namespace hub::log
