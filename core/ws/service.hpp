#pragma once
// The local WebSocket service: the listener on 18443 and the task serving each connection.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "core/base/config_store.hpp"
#include "core/base/diag_event.hpp"
#include "core/base/log_throttle.hpp"
#include "core/rt/clock.hpp"
#include "core/ws/connection_scope.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/hub_event.hpp"

namespace hub::ws {

inline constexpr std::uint16_t kWsPort = 18443;

// Status of the local WebSocket service; set once by the listener.
enum class WsStatus : std::uint8_t { Starting, Running, PortInUseOwn, PortInUseOther, Failed };
// "starting", "running", "port_in_use_own", "port_in_use_other", "failed".
std::string_view ws_status_text(WsStatus status);

// The lines of a connection that any peer can cause at will, each held back past its burst.
struct ConnectionLines {
  explicit ConnectionLines(rt::Clock& clock);
  log::LineThrottle bare;      // closed before a request head
  log::LineThrottle refused;   // the failed handshake, with its diagnostic event
  log::LineThrottle upgraded;  // the successful handshake
  log::LineThrottle ended;     // an upgraded connection that ended with an error
};

// What the listener and every connection share. The referenced services must outlive the
// runtime that serves the connections.
class WsServer {
 public:
  WsServer(Dispatcher dispatcher, base::ConfigStore& config, EventBus& events, base::DiagSink& diag,
           rt::Clock& clock = rt::system_clock());
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  const Dispatcher& dispatcher() const { return dispatcher_; }
  base::ConfigStore& config() { return config_; }
  EventBus& events() { return events_; }
  base::DiagSink& diag() { return diag_; }
  ConnectionLines& lines() { return lines_; }

  void set_status(WsStatus status);
  WsStatus status() const;

  // Counts `bytes` more held by messages unless that passes `limit`.
  bool take_message_memory(std::uint64_t bytes, std::uint64_t limit);
  void give_message_memory(std::uint64_t bytes);
  std::uint64_t message_memory() const { return message_memory_.load(); }

  // Counts the connections being served. Once their number falls to a quarter of its peak
  // since the last trim (a peak of at least kTrimPeak), and once more when the last of them
  // is gone, the memory they freed goes back to the system: a few trims per storm, not one per
  // connection.
  static constexpr std::size_t kTrimPeak = 64;
  void connection_opened();
  void connection_closed();
  std::size_t live_connections() const;

 private:
  Dispatcher dispatcher_;
  base::ConfigStore& config_;
  EventBus& events_;
  base::DiagSink& diag_;
  std::atomic<std::uint64_t> message_memory_{0};
  ConnectionLines lines_;
  mutable std::mutex live_mu_;
  std::size_t live_ = 0;
  std::size_t peak_ = 0;  // since the last trim
  bool storm_ = false;    // trimmed on the way down, and connections are still being served
  mutable std::mutex status_mu_;
  WsStatus status_ = WsStatus::Starting;
};

// Every port and time limit of the service; the defaults are the system's values.
struct WsServiceOptions {
  std::uint16_t port = kWsPort;
  std::chrono::milliseconds probe_connect_limit{2000};
  std::chrono::milliseconds probe_reply_limit{2000};
  std::chrono::milliseconds handshake_limit{30000};
  std::chrono::milliseconds accept_pause{100};  // after a shortage of descriptors or memory
  // What the messages being read and answered may hold, over all connections together; a
  // connection whose message would pass it is closed.
  std::uint64_t message_memory_limit = 256ull << 20;
  // Called once the listener is bound, with its address (tests bind port 0).
  std::function<void(boost::asio::ip::tcp::endpoint)> on_listening;
  // Called for each upgraded connection with its scope, before its first request.
  std::function<void(ConnectionScope&)> on_upgrade;
  // Called before each accept: the executor the next connection is served on, all its life
  // (a strand of its own over it). Unset: the listener's runtime.
  std::function<boost::asio::any_io_executor()> connection_executor;
};

// Raises the open-files soft limit to the hard limit, so that many connections do not run out
// of descriptors; returns the soft limit now in force (0 when it cannot be read).
std::uint64_t raise_open_files_limit();

// Binds (127.0.0.1, or 0.0.0.0 with lan_mode), sets the service status, and accepts until an
// accept fails for the listener itself (errors of the one pending connection and shortages
// are waited out); returns only with the error that ended it, the status then "failed".
boost::asio::awaitable<std::error_code> run_ws_service(std::shared_ptr<WsServer> server,
                                                       bool lan_mode,
                                                       WsServiceOptions options = {});

// What the service thread does when run_ws_service has ended, with its error or with an
// exception that escaped it: logs why and leaves the status "failed" if it was running.
void ws_service_ended(WsServer& server, std::exception_ptr failure, std::error_code ec);

// Asks the holder of the port for "hub.info": true when it answers as this hub.
boost::asio::awaitable<bool> probe_port_owner(std::uint16_t port, WsServiceOptions options = {});

// Serves one accepted connection until it ends, detached on a strand of its own; logs how it
// ended.
void start_ws_connection(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
                         std::shared_ptr<WsServer> server, WsServiceOptions options = {});

}  // namespace hub::ws
