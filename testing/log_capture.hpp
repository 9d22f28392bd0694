#pragma once
// Collects what some logger targets write while the capture lives, whatever the filters say,
// as "level message" lines in the order they were written. Safe while other threads log.
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/log.hpp"
#include "testing/hang_limit.hpp"

namespace hub::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view target) : LogCapture({target}) {}
  explicit LogCapture(std::initializer_list<std::string_view> targets)
      : lines_(std::make_shared<Lines>()), tap_(names(targets), lines_) {}
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line, each ending in "\n".
  std::string text() const {
    std::string out;
    for (const std::string& l : lines()) out += l + "\n";
    return out;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_->mu);
    return lines_->lines;
  }
  // The lines that contain `part`.
  std::vector<std::string> lines_with(std::string_view part) const {
    std::vector<std::string> out;
    for (std::string& l : lines()) {
      if (l.find(part) != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }
  std::size_t count(std::string_view part) const { return lines_with(part).size(); }
  // Waits until `n` lines contain `part`; false after `limit`.
  bool wait_for(std::string_view part, std::size_t n = 1,
                std::chrono::milliseconds limit = kHangLimit) const {
    std::unique_lock lock(lines_->mu);
    return lines_->changed.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const std::string& l : lines_->lines) seen += l.find(part) != std::string::npos;
      return seen >= n;
    });
  }

 private:
  struct Lines final : spdlog::sinks::base_sink<spdlog::details::null_mutex> {
    Lines() { set_pattern_("%l %v"); }
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      std::string line(formatted.data(), formatted.size());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      {
        std::lock_guard lock(mu);
        lines.push_back(std::move(line));
      }
      changed.notify_all();
    }
    void flush_() override {}

    mutable std::mutex mu;
    std::condition_variable changed;
    std::vector<std::string> lines;
  };

  static std::vector<std::string> names(std::initializer_list<std::string_view> targets) {
    std::vector<std::string> out;
    for (std::string_view t : targets) out.emplace_back(t);
    return out;
  }

  std::shared_ptr<Lines> lines_;
  hub::log::LogTap tap_;
};

}  // namespace hub::testing
