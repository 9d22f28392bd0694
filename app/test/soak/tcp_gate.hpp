#pragma once
// A loopback TCP relay in front of a peer (the fake cloud, a camera), for outages on a
// schedule: passing, refusing connections (nothing listens on its port), or stalling them
// (accepted, never relayed).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hub::soak {

class TcpGate {
 public:
  enum class Mode { Pass, Refuse, Stall };

  explicit TcpGate(std::uint16_t upstream_port);
  ~TcpGate();
  TcpGate(const TcpGate&) = delete;
  TcpGate& operator=(const TcpGate&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>": the fake's certificate names 127.0.0.1 on any port.
  std::string base_url() const;
  // Every change cuts the connections open until then.
  void set_mode(Mode mode);
  Mode mode() const { return mode_.load(); }
  std::size_t connections() const { return accepted_.load(); }

 private:
  struct Pipe;
  void listen();
  void unlisten();
  void accept_loop();
  void cut_all();

  std::uint16_t upstream_;
  std::uint16_t port_ = 0;
  std::atomic<Mode> mode_{Mode::Pass};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<bool> stopping_{false};
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<std::shared_ptr<Pipe>> pipes_;
  std::thread acceptor_;
};

}  // namespace hub::soak
