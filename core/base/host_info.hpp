#pragma once
// Facts about the station computer for the status view: name, system, processor load, memory.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/record.hpp"

namespace hub::base {

struct HostInfo {
  std::string hostname;
  std::string os;
  std::string os_version;
  std::optional<float> cpu_percent;
  std::optional<std::uint64_t> mem_used_bytes;
  std::optional<std::uint64_t> mem_total_bytes;
  friend bool operator==(const HostInfo&, const HostInfo&) = default;
};
const RecordDesc& describe(std::type_identity<HostInfo>);

// Where the facts come from; tests point these at fixtures.
struct HostSources {
  std::vector<std::filesystem::path> os_release = {"/etc/os-release", "/usr/lib/os-release"};
  std::filesystem::path proc_stat = "/proc/stat";
  std::filesystem::path meminfo = "/proc/meminfo";
  std::chrono::milliseconds cpu_sample = std::chrono::milliseconds(250);
  std::chrono::milliseconds command_limit = std::chrono::seconds(10);
};

// Runs a program (found on PATH) with stdin closed; its stdout as valid UTF-8 text, or absent
// when it cannot start, exits non-zero or runs past `limit` (then it is killed and reaped).
std::optional<std::string> run_hidden_command(const std::string& program,
                                              const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit);

// PRETTY_NAME of an os-release text, unquoted; empty when absent.
std::string parse_os_release(std::string_view text);

// Total and idle jiffies of the "cpu" line of /proc/stat.
struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};
std::optional<CpuTimes> parse_proc_stat(std::string_view text);

// Busy share between two samples, in percent; absent when no time passed.
std::optional<float> cpu_percent_between(const CpuTimes& before, const CpuTimes& after);

// Used and total bytes from /proc/meminfo (MemTotal, MemAvailable), both or neither.
struct MemoryUse {
  std::uint64_t used = 0;
  std::uint64_t total = 0;
};
std::optional<MemoryUse> parse_meminfo(std::string_view text);

// Gathers everything; every failure becomes an empty text or an absent value. Blocks (child
// process, CPU sample): call it on a blocking thread.
HostInfo collect_host_info(const HostSources& sources = {});

}  // namespace hub::base
