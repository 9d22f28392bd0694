#pragma once
// Lines on their way to hub.log. The logging thread appends its formatted line and goes on;
// one writer thread hands what has gathered to the file a moment later, in one write. A line
// that must be on disk when its call returns (WARN and above) drains everything before it
// first, so the file keeps the order in which lines were logged.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/log_file.hpp"

namespace hub::log {

class LogWriter {
 public:
  // How long the writer lets lines gather after the first one before it writes them, unless
  // told otherwise.
  static constexpr std::chrono::milliseconds kGather{2};
  // Past this much waiting text the logging thread writes it itself.
  static constexpr std::size_t kPendingLimit = 1 << 20;

  explicit LogWriter(std::shared_ptr<LogFileState> file,
                     std::chrono::milliseconds gather = kGather);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  ~LogWriter();

  // Queues one whole line; it reaches the file within about kGather.
  void push(std::string_view line);
  // Writes every queued line and then this one before returning.
  void push_now(std::string_view line);
  // Writes every queued line before returning.
  void drain();
  // Ends the writer thread after writing what is queued; every later line is written at once.
  // For the end of the process.
  void stop();

 private:
  void run();

  std::shared_ptr<LogFileState> file_;
  const std::chrono::milliseconds gather_;
  std::mutex mu_;  // guards pending_, idle_, stopping_, direct_
  std::condition_variable wake_;
  std::string pending_;
  bool idle_ = false;  // the writer waits for a first line, not for a gathering to end
  bool stopping_ = false;
  bool direct_ = false;
  // Held from taking the queued text until it is written, so batches reach the file in order.
  std::mutex drain_mu_;
  std::string batch_;  // guarded by drain_mu_; kept for its capacity
  const int owner_pid_;
  std::thread thread_;
};

}  // namespace hub::log
