#include "core/base/log_writer.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>

namespace hub::log {

LogWriter::LogWriter(std::shared_ptr<LogFileState> file, std::chrono::milliseconds gather)
    : file_(std::move(file)), gather_(gather), owner_pid_(::getpid()) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    direct_ = true;  // no thread to spare: every line is written by its caller
  }
}

LogWriter::~LogWriter() { stop(); }

void LogWriter::push(std::string_view line) {
  bool wake = false;
  bool write_now = false;
  {
    std::lock_guard lock(mu_);
    pending_.append(line);
    write_now = direct_ || pending_.size() >= kPendingLimit;
    // Only a writer waiting for a first line needs waking; one that gathers is woken by time.
    wake = idle_ && !write_now;
    if (wake) idle_ = false;
  }
  if (write_now) {
    drain();
  } else if (wake) {
    wake_.notify_one();
  }
}

void LogWriter::push_now(std::string_view line) {
  {
    std::lock_guard lock(mu_);
    pending_.append(line);
  }
  drain();
}

void LogWriter::drain() {
  std::lock_guard order(drain_mu_);
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return;
    std::swap(pending_, batch_);
  }
  // A lost line has nowhere to be reported.
  (void)write_hub_log_lines(*file_, batch_);
  batch_.clear();
}

void LogWriter::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    direct_ = true;
  }
  wake_.notify_one();
  // A forked child has the thread object but not the thread.
  if (::getpid() == owner_pid_ && thread_.joinable() &&
      thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
  drain();
}

void LogWriter::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Idle again after every wake that finds nothing: a reader may have taken the lines that
    // woke it, and the next line must wake it anew.
    while (pending_.empty() && !stopping_) {
      idle_ = true;
      wake_.wait(lock);
    }
    idle_ = false;
    if (stopping_) break;
    wake_.wait_for(lock, gather_, [this] { return stopping_; });
    lock.unlock();
    drain();
    lock.lock();
  }
}

}  // namespace hub::log
