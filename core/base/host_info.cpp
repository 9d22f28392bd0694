#include "core/base/host_info.hpp"

#include <charconv>
#include <limits>
#include <thread>

#include "core/base/api_base.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/fs.hpp"
#include "core/platform/utf8.hpp"
#include "core/rt/process.hpp"

namespace hub::base {
namespace {

// Lines split at LF, each without a trailing CR.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A name from the environment: set, valid UTF-8 and not blank; trimmed.
std::optional<std::string> env_name(const char* var) {
  auto v = platform::env_text(var);
  if (!v) return std::nullopt;
  std::string_view t = trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Not platform::machine_name(): the host card trims, passes over blank variables and asks the
// `hostname` tool, and has the empty text as its last word, where "hub.info" and the cloud's
// hub name take a set variable as it is, even empty, and fall back to a word of their own.
std::string host_name_of_machine(std::chrono::milliseconds limit) {
  if (auto v = env_name("COMPUTERNAME")) return *v;
  if (auto v = env_name("HOSTNAME")) return *v;
  if (auto out = run_hidden_command("hostname", {}, limit)) {
    std::string_view t = trim_white_space(*out);
    if (!t.empty()) return std::string(t);
  }
  if (auto name = platform::system_host_name()) return std::string(trim_white_space(*name));
  return {};
}

}  // namespace

const RecordDesc& describe(std::type_identity<HostInfo>) {
  static constexpr FieldDesc fields[] = {
      field<&HostInfo::hostname>("hostname"),
      field<&HostInfo::os>("os"),
      field<&HostInfo::os_version>("os_version"),
      field<&HostInfo::cpu_percent>("cpu_percent", kNullWhenAbsent),
      field<&HostInfo::mem_used_bytes>("mem_used_bytes", kNullWhenAbsent),
      field<&HostInfo::mem_total_bytes>("mem_total_bytes", kNullWhenAbsent),
  };
  static const RecordDesc desc{"HostInfo", fields};
  return desc;
}

std::optional<std::string> run_hidden_command(const std::string& program,
                                              const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto captured = rt::run_capture(argv, limit);
  if (!captured || !captured->status.success()) return std::nullopt;
  return platform::to_valid_utf8(captured->out);
}

std::string parse_os_release(std::string_view text) {
  for (std::string_view line : lines_of(text)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string_view v = trim_white_space(line.substr(12));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;  // shell-style escapes: \" \\ \$ \`
      out.push_back(v[i]);
    }
    return platform::to_valid_utf8(out);
  }
  return {};
}

std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
  for (std::string_view line : lines_of(text)) {
    if (!line.starts_with("cpu ")) continue;
    CpuTimes t;
    std::size_t field = 0;
    std::string_view rest = line.substr(4);
    while (!rest.empty()) {
      std::size_t start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      std::size_t end = rest.find(' ');
      auto v = parse_u64(rest.substr(0, end));
      if (!v) return std::nullopt;
      // user nice system idle iowait irq softirq steal (guest times are inside user/nice)
      if (field < 8) {
        t.total += *v;
        if (field == 3 || field == 4) t.idle += *v;
      }
      ++field;
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (field < 4) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

std::optional<float> cpu_percent_between(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total || after.idle < before.idle) return std::nullopt;
  const double total = static_cast<double>(after.total - before.total);
  const double idle = static_cast<double>(after.idle - before.idle);
  if (idle > total) return std::nullopt;
  return static_cast<float>(100.0 * (total - idle) / total);
}

std::optional<MemoryUse> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available;
  for (std::string_view line : lines_of(text)) {
    std::optional<std::uint64_t>* slot = nullptr;
    if (line.starts_with("MemTotal:")) slot = &total;
    if (line.starts_with("MemAvailable:")) slot = &available;
    if (slot == nullptr) continue;
    std::string_view v = trim_white_space(line.substr(line.find(':') + 1));
    if (v.ends_with(" kB")) v = trim_white_space(v.substr(0, v.size() - 3));
    *slot = parse_u64(v);
  }
  constexpr std::uint64_t kMaxKib = std::numeric_limits<std::uint64_t>::max() / 1024;
  if (!total || !available || *total > kMaxKib || *available > kMaxKib) return std::nullopt;
  MemoryUse m;
  m.total = *total * 1024;
  m.used = *available > *total ? 0 : (*total - *available) * 1024;
  return m;
}

HostInfo collect_host_info(const HostSources& sources) {
  HostInfo info;
  info.os = "Linux";
  for (const auto& path : sources.os_release) {
    if (auto text = read_text(path)) {
      info.os_version = parse_os_release(*text);
      break;
    }
  }
  auto sample = [&]() -> std::optional<CpuTimes> {
    auto text = read_text(sources.proc_stat);
    return text ? parse_proc_stat(*text) : std::nullopt;
  };
  if (auto before = sample()) {
    std::this_thread::sleep_for(sources.cpu_sample);
    if (auto after = sample()) info.cpu_percent = cpu_percent_between(*before, *after);
  }
  if (auto text = read_text(sources.meminfo)) {
    if (auto m = parse_meminfo(*text)) {
      info.mem_used_bytes = m->used;
      info.mem_total_bytes = m->total;
    }
  }
  info.hostname = host_name_of_machine(sources.command_limit);
  return info;
}

}  // namespace hub::base
