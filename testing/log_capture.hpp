#pragma once
// Collects what one logger target writes while the capture lives, whatever the filters say.
// Readable while other threads log to the same target.
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/log.hpp"

namespace hub::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view target)
      : logger_(hub::log::get(target)), sink_(std::make_shared<Sink>()) {
    sink_->set_pattern("%l %v");
    logger_.sinks().push_back(sink_);
    logger_.set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    logger_.set_level(old_level_);
    auto& sinks = logger_.sinks();
    std::erase(sinks, sink_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return sink_->text(); }

  // Blocks until the text contains `part`; fails the test on a hang.
  void wait_for(std::string_view part) const { sink_->wait_for(part); }

 private:
  // Appends under the sink's own lock, which every read takes too.
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard lk(mutex_);
      return text_;
    }
    void wait_for(std::string_view part) {
      std::unique_lock lk(mutex_);
      if (!grown_.wait_for(lk, std::chrono::seconds(60),
                           [&] { return text_.find(part) != std::string::npos; })) {
        ADD_FAILURE() << "log capture: timed out waiting for " << part;
        std::abort();
      }
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      text_.append(formatted.data(), formatted.size());
      grown_.notify_all();
    }
    void flush_() override {}

   private:
    std::string text_;
    std::condition_variable grown_;
  };

  spdlog::logger& logger_;
  spdlog::level::level_enum old_level_ = logger_.level();
  std::shared_ptr<Sink> sink_;
};

}  // namespace hub::testing
