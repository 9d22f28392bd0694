#pragma once
// While it lives, the failures that the task-failure reporter gets are kept here, so that a
// test can show no task ended by an exception.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt/task.hpp"

namespace hub::testing {

class TaskFailures {
 public:
  TaskFailures() {
    rt::set_task_failure_reporter([st = st_](std::string_view what) {
      std::lock_guard lock(st->mu);
      st->seen.emplace_back(what);
    });
  }
  ~TaskFailures() { rt::set_task_failure_reporter(nullptr); }
  TaskFailures(const TaskFailures&) = delete;
  TaskFailures& operator=(const TaskFailures&) = delete;

  std::vector<std::string> seen() const {
    std::lock_guard lock(st_->mu);
    return st_->seen;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<std::string> seen;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace hub::testing
