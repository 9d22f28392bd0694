#pragma once
// Collects what one logger target writes while the capture lives, whatever the filters say.
// Not for use while other threads log to the same target.
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "core/base/log.hpp"

namespace hub::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view target)
      : logger_(hub::log::get(target)),
        sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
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

  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  spdlog::logger& logger_;
  spdlog::level::level_enum old_level_ = logger_.level();
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace hub::testing
