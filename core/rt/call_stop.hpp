#pragma once
// A stop source for one call of blocking work that a coroutine hands to the blocking pool.
#include <stop_token>
#include <utility>

namespace hub::rt {

// Stopped when the caller's token is, and when the call ends in any way (returned, failed or
// abandoned by a time limit), so no pool job outlives its call for long.
class CallStop {
 public:
  explicit CallStop(std::stop_token caller) : forward_(std::move(caller), Forward{&source_}) {}
  ~CallStop() { source_.request_stop(); }
  CallStop(const CallStop&) = delete;
  CallStop& operator=(const CallStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Forward {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Forward> forward_;
};

}  // namespace hub::rt
