#include "core/base/log.hpp"

#include <fcntl.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/log_file.hpp"
#include "core/base/log_format.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/utf8.hpp"

namespace hub::log {
namespace {

constexpr char kLogName[] = "hub.log";

std::atomic<bool> g_debug{true};

// The outputs installed by init_logging; they stay until the process ends.
struct Outputs {
  std::shared_ptr<LogFileState> file;
  std::mutex console_mu;
};

// The one sink of every logger. Loggers handed out before init_logging already hold it, so
// installing the outputs later needs no change to any logger's sink list.
class HubSink final : public spdlog::sinks::sink {
 public:
  void install(Outputs* outputs) { outputs_.store(outputs, std::memory_order_release); }

  void add_tap(const LogTap* tap) {
    std::lock_guard lock(taps_mu_);
    taps_.push_back(tap);
    tapped_.store(true, std::memory_order_release);
  }
  void remove_tap(const LogTap* tap) {
    std::lock_guard lock(taps_mu_);
    std::erase(taps_, tap);
    tapped_.store(!taps_.empty(), std::memory_order_release);
  }

  void log(const spdlog::details::log_msg& msg) override {
    if (msg.level == spdlog::level::off) return;
    if (tapped_.load(std::memory_order_acquire)) {
      std::lock_guard lock(taps_mu_);
      for (const LogTap* tap : taps_) tap->deliver(msg);
    }
    Outputs* out = outputs_.load(std::memory_order_acquire);
    if (out == nullptr) return;
    thread_local fmt::memory_buffer line;
    line.clear();
    append_line(line, msg.time, msg.level,
                std::string_view(msg.payload.data(), msg.payload.size()));
    const std::string_view bytes(line.data(), line.size());
    // A lost line has nowhere to be reported.
    (void)write_hub_log(*out->file, bytes);
    if (msg.level >= spdlog::level::warn) {
      std::lock_guard lock(out->console_mu);
      std::size_t done = 0;
      (void)write_all(STDERR_FILENO, bytes, done);
    }
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::atomic<Outputs*> outputs_{nullptr};
  std::atomic<bool> tapped_{false};
  std::mutex taps_mu_;
  std::vector<const LogTap*> taps_;
};

// The loggers by name, sorted: a list that is replaced, never changed, when a logger is added,
// so that looking a logger up takes no lock and copies no shared pointer.
struct LoggerIndex {
  std::vector<std::pair<std::string, spdlog::logger*>> entries;

  spdlog::logger* find(std::string_view target) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), target,
                               [](const auto& e, std::string_view t) { return e.first < t; });
    return it != entries.end() && it->first == target ? it->second : nullptr;
  }
};

struct Registry {
  std::mutex init_mu;  // serialises init_logging
  std::mutex mu;       // guards loggers, filter and the replacing of index
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // Replaced lists are kept, as the loggers are: a reader may still hold one. Targets are few.
  std::vector<std::unique_ptr<LoggerIndex>> indexes;
  std::atomic<const LoggerIndex*> index{nullptr};
  std::optional<LevelFilter> filter;
  std::unique_ptr<Outputs> outputs;
  std::shared_ptr<HubSink> sink = std::make_shared<HubSink>();
};

// Never destroyed: threads may still log while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::shared_ptr<spdlog::logger> shared_logger(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    // Before init_logging nothing is written, so nothing needs formatting either.
    logger->set_level(r.filter ? r.filter->level_for(target) : spdlog::level::off);
    logger->set_error_handler([](const std::string&) {});
    it = r.loggers.emplace(std::string(target), std::move(logger)).first;
    auto index = std::make_unique<LoggerIndex>();
    for (const auto& [name, l] : r.loggers) index->entries.emplace_back(name, l.get());
    r.index.store(index.get(), std::memory_order_release);
    r.indexes.push_back(std::move(index));
  }
  return it->second;
}

std::string error_text(int err) { return std::error_code(err, std::system_category()).message(); }

}  // namespace

spdlog::logger& get(std::string_view target) {
  if (const LoggerIndex* index = registry().index.load(std::memory_order_acquire)) {
    if (spdlog::logger* found = index->find(target)) return *found;
  }
  return *shared_logger(target);
}

LogTap::LogTap(std::vector<std::string> targets, std::shared_ptr<spdlog::sinks::sink> sink)
    : targets_(std::move(targets)), sink_(std::move(sink)) {
  for (const std::string& t : targets_) {
    spdlog::logger& l = get(t);
    levels_.push_back(l.level());
    l.set_level(spdlog::level::trace);
  }
  registry().sink->add_tap(this);
}

LogTap::~LogTap() {
  registry().sink->remove_tap(this);
  for (std::size_t i = 0; i < targets_.size(); ++i) get(targets_[i]).set_level(levels_[i]);
}

void LogTap::deliver(const spdlog::details::log_msg& msg) const {
  const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
  for (const std::string& t : targets_) {
    if (t == name) {
      sink_->log(msg);
      return;
    }
  }
}

std::expected<void, std::string> init_logging() {
  Registry& r = registry();
  std::lock_guard init_lock(r.init_mu);
  // Checked first so that a second call leaves the live log file alone.
  if (r.outputs)
    return std::unexpected(std::string("初始化日志失败: ") + "logging is already set up");

  const auto dir = hub_home_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("创建日志目录失败 " + dir.string() + ": " + ec.message());
  if (auto size = std::filesystem::file_size(dir / kLogName, ec); !ec && size > kLogSizeLimit) {
    rotate_hub_logs(dir, kLogKeptFiles);
  }
  auto file = open_hub_log(dir, kLogSizeLimit);
  if (!file) {
    return std::unexpected("打开日志文件失败 " + dir.string() + ": " + file.error().message());
  }

  auto outputs = std::make_unique<Outputs>();
  outputs->file = *std::move(file);
  {
    std::lock_guard lock(r.mu);
    r.filter = level_filter_from_env();
    for (auto& [name, logger] : r.loggers) logger->set_level(r.filter->level_for(name));
    r.sink->install(outputs.get());
    r.outputs = std::move(outputs);
  }
  // Code that logs through spdlog's own default logger lands in the same outputs.
  spdlog::set_default_logger(shared_logger("default"));

  get("log").info("日志系统已启动，日志文件：{}", log_file_path().string());
  return {};
}

std::filesystem::path hub_home_dir() { return platform::hub_home_dir(); }

std::filesystem::path log_file_path() { return hub_home_dir() / kLogName; }

namespace {

// The length of a UTF-8 sequence cut short at the very end of `text` (a lead byte and fewer
// continuation bytes than it announces), else 0.
std::size_t incomplete_utf8_suffix(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = 0;
    if ((c & 0xE0) == 0xC0) {
      need = 2;
    } else if ((c & 0xF0) == 0xE0) {
      need = 3;
    } else if ((c & 0xF8) == 0xF0) {
      need = 4;
    }
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

namespace {

// Reads all of `fd` from where it stands into `text`; an errno on failure.
int read_all(int fd, std::string& text) {
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// Exactly `size` bytes at `offset` into `out`; an errno on failure, -1 when the file ended
// first (it was cut meanwhile).
int read_exactly(int fd, char* out, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return -1;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return 0;
}

// Where the last `lines` lines of `text` begin: after the `lines`-th line feed before the one
// that ends the text (if it ends with one); none when `text` holds fewer.
std::optional<std::size_t> tail_start(std::string_view text, std::size_t lines) {
  if (lines == 0) return text.size();
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  std::size_t found = 0;
  while (end > 0) {
    const std::size_t lf = text.rfind('\n', end - 1);
    if (lf == std::string_view::npos) return std::nullopt;
    if (++found == lines) return lf + 1;
    end = lf;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> read_log_tail(std::size_t lines) {
  const auto path = log_file_path();
  auto fail = [&](const std::string& cause) {
    return std::unexpected("读取日志失败 " + path.string() + ": " + cause);
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(error_text(errno));
  // The file's end first, in growing pieces, until it holds the lines asked for: the lines
  // before those are never read. What the lines are is decided as if the whole file had been
  // read (the end as it was when this started).
  std::string text;
  std::size_t start = 0;
  struct stat st {};
  bool whole = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
  if (!whole) {
    auto pos = static_cast<std::size_t>(st.st_size);
    std::size_t piece = 65536;
    while (pos > 0) {
      const std::size_t n = std::min(piece, pos);
      pos -= n;
      text.insert(0, n, '\0');
      const int err = read_exactly(fd, text.data(), n, static_cast<off_t>(pos));
      if (err == -1) {  // cut meanwhile: read it as it now is
        whole = true;
        break;
      }
      if (err != 0) {
        ::close(fd);
        return fail(error_text(err));
      }
      std::string_view kept(text);
      kept.remove_suffix(incomplete_utf8_suffix(kept));
      if (auto at = tail_start(kept, lines)) {
        start = *at;
        break;
      }
      piece *= 2;
    }
  }
  if (whole) {
    text.clear();
    start = 0;
    if (::lseek(fd, 0, SEEK_SET) < 0 && S_ISREG(st.st_mode)) {
      const int err = errno;
      ::close(fd);
      return fail(error_text(err));
    }
    if (const int err = read_all(fd, text); err != 0) {
      ::close(fd);
      return fail(error_text(err));
    }
  }
  ::close(fd);
  // A line being written may end in the middle of a character: that partial character goes.
  std::string_view kept(text);
  kept.remove_suffix(incomplete_utf8_suffix(kept));
  if (whole) start = tail_start(kept, lines).value_or(0);
  std::string_view rest = kept.substr(start);
  if (!platform::is_valid_utf8(rest)) return fail("the file is not valid UTF-8");

  std::vector<std::string> out;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(lf + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    out.emplace_back(line);
  }
  return out;
}

void diag_log(std::string message) {
  if (!g_debug.load(std::memory_order_relaxed)) return;
  static spdlog::logger& diag = get("diag");
  diag.log(spdlog::level::info, spdlog::string_view_t(message.data(), message.size()));
}

void set_debug_logging(bool on) { g_debug.store(on, std::memory_order_relaxed); }

bool debug_logging() { return g_debug.load(std::memory_order_relaxed); }

std::string format_local_time(std::chrono::system_clock::time_point instant) {
  fmt::memory_buffer out;
  append_local_time(out, instant);
  return fmt::to_string(out);
}

}  // namespace hub::log
