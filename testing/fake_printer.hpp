#pragma once
// Fake network printers on loopback TCP for tests and benchmarks: one that reads and records,
// stalls, resets early or answers "~HS"; a port that refuses; a host that never accepts.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hub::testing {

class FakePrinter {
 public:
  enum class Mode {
    Sink,        // reads until the client's end and keeps its own side open
    Stall,       // reads `after` bytes, then nothing until resume() or reset_stalled()
    CloseEarly,  // reads `after` bytes, then resets the connection
    HostStatus,  // reads the 5-byte query, then answers `reply` (none: stays silent)
  };
  struct Script {
    Mode mode = Mode::Sink;
    std::size_t after = 0;
    std::optional<std::string> reply;
    bool close_after_reply = true;
    int receive_buffer = 0;  // SO_RCVBUF of accepted connections when above 0

    static Script stall(std::size_t after, int receive_buffer) {
      return {Mode::Stall, after, std::nullopt, true, receive_buffer};
    }
    static Script close_early(std::size_t after) {
      return {Mode::CloseEarly, after, std::nullopt, true, 0};
    }
    // No reply: reads the query and stays silent.
    static Script host_status(std::optional<std::string> reply) {
      return {Mode::HostStatus, 0, std::move(reply), true, 0};
    }
  };

  FakePrinter();
  explicit FakePrinter(Script script);
  ~FakePrinter();
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;

  std::size_t connections() const;
  // The bytes of each accepted connection, in accepting order.
  std::vector<std::string> received() const;
  std::size_t total_received() const;
  // When the latest bytes were read (the epoch before any).
  std::chrono::steady_clock::time_point last_received_at() const;
  // Blocks until `n` bytes have arrived in all; fails the test on a hang.
  void wait_received(std::size_t n) const;
  // Blocks until `n` connections have seen the client's end (close or reset).
  void wait_client_ends(std::size_t n) const;

  struct Drain {
    std::size_t queued_at_resume = 0;   // already in the receive queue when resumed
    std::size_t read_after_resume = 0;  // read from then until the client's end
  };
  // Stall: lets the stalled connection read again, up to the client's end.
  Drain resume();
  // Stall: resets the stalled connection, with what it has not read still queued.
  void reset_stalled();

 private:
  struct Conn;
  void accept_loop();
  void serve(Conn& conn);
  // Reads into conn up to `limit` bytes in all; false at the client's end or on shutdown.
  bool read_into(Conn& conn, std::size_t limit);
  void client_ended(Conn& conn);

  Script script_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool resumed_ = false;
  bool reset_ = false;
  std::optional<Drain> drained_;
  std::size_t total_ = 0;
  std::chrono::steady_clock::time_point last_received_at_;
  std::size_t ended_ = 0;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::thread acceptor_;
};

// A loopback port that is bound but not listening: connections to it are refused.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  std::string address() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback listener whose accept queue is full, so new connection attempts stay pending.
class SilentHost {
 public:
  SilentHost();
  ~SilentHost();
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;
  std::string address() const;
  // Takes the filler out of the queue: an attempt still pending gets in with its next SYN
  // (the kernel resends it after about a second).
  void let_in();
  // Accepts the next connection and reads it to its end.
  std::string accept_and_read();

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace hub::testing
