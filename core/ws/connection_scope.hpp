#pragma once
// What requests on one connection leave for the connection's end: each area keeps its own
// per-connection record here (the weight streams a connection started, for one), and the
// records are destroyed, newest first, when the connection ends.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace hub::ws {

// Who is at the other end, as the opening handshake showed it.
struct ConnectionPeer {
  std::optional<std::string> origin;  // the Origin header as sent; none when absent
  std::string address;                // the peer's IP address, without the port
};

class ConnectionScope {
 public:
  ConnectionScope() = default;
  explicit ConnectionScope(ConnectionPeer peer) : peer_(std::move(peer)) {}
  ~ConnectionScope() { close(); }
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;

  // The connection's record of type T, made by make() on first use. Any thread. After close()
  // a new record is made and dropped at once: a request answered after the end keeps nothing.
  template <typename T, typename Make>
  std::shared_ptr<T> get(Make make) {
    std::lock_guard lock(mu_);
    for (auto& [type, item] : items_) {
      if (type == std::type_index(typeid(T))) return std::static_pointer_cast<T>(item);
    }
    std::shared_ptr<T> made = make();
    if (!closed_) items_.emplace_back(std::type_index(typeid(T)), made);
    return made;
  }

  const ConnectionPeer& peer() const { return peer_; }

  // Drops every record, newest first (outside the lock: their destructors may take others).
  void close() {
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> items;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      items.swap(items_);
    }
    while (!items.empty()) items.pop_back();
  }

 private:
  const ConnectionPeer peer_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> items_;
};

}  // namespace hub::ws
