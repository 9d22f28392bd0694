#pragma once
// An injectable clock and sleeper. Every interval, back-off and time limit reads one, so tests
// can move time by hand and run long flows in milliseconds.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace hub::rt {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time.
  virtual time_point now() const = 0;
  // Wall-clock time.
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  // Completes after `d`; throws operation_aborted when cancelled first.
  virtual boost::asio::awaitable<void> sleep(duration d) = 0;
};

// The real clocks; sleeps on an asio steady_timer.
class SystemClock final : public Clock {
 public:
  time_point now() const override;
  std::chrono::system_clock::time_point system_now() const override;
  boost::asio::awaitable<void> sleep(duration d) override;
};

// The process-wide SystemClock, the default wherever a clock is taken.
Clock& system_clock();

// Time that moves only by advance(); for tests. Safe to use from any thread.
class ManualClock final : public Clock {
 public:
  // Starts at the current real times.
  ManualClock();
  // Sleepers still waiting resume with operation_aborted.
  ~ManualClock() override;

  time_point now() const override;
  std::chrono::system_clock::time_point system_now() const override;
  boost::asio::awaitable<void> sleep(duration d) override;

  // Moves both times on by `d` and wakes, in deadline order, the sleepers whose deadline has
  // come; returns how many were woken.
  std::size_t advance(duration d);
  // How many sleepers are waiting.
  std::size_t sleepers() const;
  // Blocks the calling (non-io) thread until exactly `n` sleepers are waiting.
  void wait_for_sleepers(std::size_t n);
  // How many sleeps have waited on this clock so far (those already due when called not
  // counted): a count of zero waiting says nothing about sleeps that have yet to start.
  std::size_t sleeps_started() const;
  // Blocks the calling (non-io) thread until at least `n` sleeps have started.
  void wait_for_sleeps_started(std::size_t n);

 private:
  struct State;
  // Shared with the sleepers' cancellation handlers, which may run after the clock is gone.
  std::shared_ptr<State> st_;
};

}  // namespace hub::rt
