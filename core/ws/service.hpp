#pragma once
// The local WebSocket service: the listener on 18443 and the task serving each connection.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "core/base/config_store.hpp"
#include "core/base/diag_event.hpp"
#include "core/ws/connection_scope.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/hub_event.hpp"

namespace hub::ws {

inline constexpr std::uint16_t kWsPort = 18443;

// Status of the local WebSocket service; set once by the listener.
enum class WsStatus : std::uint8_t { Starting, Running, PortInUseOwn, PortInUseOther, Failed };
// "starting", "running", "port_in_use_own", "port_in_use_other", "failed".
std::string_view ws_status_text(WsStatus status);

// What the listener and every connection share. The referenced services must outlive the
// runtime that serves the connections.
class WsServer {
 public:
  WsServer(Dispatcher dispatcher, base::ConfigStore& config, EventBus& events,
           base::DiagSink& diag);
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  const Dispatcher& dispatcher() const { return dispatcher_; }
  base::ConfigStore& config() { return config_; }
  EventBus& events() { return events_; }
  base::DiagSink& diag() { return diag_; }

  void set_status(WsStatus status);
  WsStatus status() const;

  // Counts `bytes` more held by messages unless that passes `limit`.
  bool take_message_memory(std::uint64_t bytes, std::uint64_t limit);
  void give_message_memory(std::uint64_t bytes);
  std::uint64_t message_memory() const { return message_memory_.load(); }

 private:
  Dispatcher dispatcher_;
  base::ConfigStore& config_;
  EventBus& events_;
  base::DiagSink& diag_;
  std::atomic<std::uint64_t> message_memory_{0};
  mutable std::mutex status_mu_;
  WsStatus status_ = WsStatus::Starting;
};

// Every port and time limit of the service; the defaults are the system's values.
struct WsServiceOptions {
  std::uint16_t port = kWsPort;
  std::chrono::milliseconds probe_connect_limit{2000};
  std::chrono::milliseconds probe_reply_limit{2000};
  std::chrono::milliseconds handshake_limit{30000};
  std::chrono::milliseconds accept_pause{100};  // after EMFILE/ENFILE/ECONNABORTED
  // What the messages being read and answered may hold, over all connections together; a
  // connection whose message would pass it is closed.
  std::uint64_t message_memory_limit = 256ull << 20;
  // Called once the listener is bound, with its address (tests bind port 0).
  std::function<void(boost::asio::ip::tcp::endpoint)> on_listening;
  // Called for each upgraded connection with its scope, before its first request.
  std::function<void(ConnectionScope&)> on_upgrade;
};

// Raises the open-files soft limit to the hard limit, so that many connections do not run out
// of descriptors; returns the soft limit now in force (0 when it cannot be read).
std::uint64_t raise_open_files_limit();

// Binds (127.0.0.1, or 0.0.0.0 with lan_mode), sets the service status, and accepts until an
// accept fails; returns only with the error that ended it.
boost::asio::awaitable<std::error_code> run_ws_service(std::shared_ptr<WsServer> server,
                                                       bool lan_mode,
                                                       WsServiceOptions options = {});

// Asks the holder of the port for "hub.info": true when it answers as this hub.
boost::asio::awaitable<bool> probe_port_owner(std::uint16_t port, WsServiceOptions options = {});

// Serves one accepted connection until it ends, detached on a strand of its own; logs how it
// ended.
void start_ws_connection(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
                         std::shared_ptr<WsServer> server, WsServiceOptions options = {});

}  // namespace hub::ws
