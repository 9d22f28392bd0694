#pragma once
// One WebSocket client of the soak: connects again after the hub went away (same token), and
// hands every pushed event to its owner.
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "testing/ws_client.hpp"

namespace hub::soak {

class StationPeer {
 public:
  using EventSink = std::function<void(const nlohmann::json&)>;
  StationPeer(std::uint16_t port, std::string token, EventSink on_event)
      : port_(port), token_(std::move(token)), on_event_(std::move(on_event)) {}

  // Connected now, or after a new connection (`reconnected` counts them).
  bool ensure();
  // Sends the action and waits for its reply; none when the connection failed (it is dropped).
  std::optional<nlohmann::json> call(const std::string& action, const nlohmann::json& params,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Reads pushed events for up to `limit`; false when the connection ended.
  bool pump(std::chrono::milliseconds limit);
  bool connected() const { return ws_.has_value(); }
  int reconnects() const { return connects_ > 0 ? connects_ - 1 : 0; }
  void drop() { ws_.reset(); }

 private:
  std::uint16_t port_;
  std::string token_;
  EventSink on_event_;
  std::optional<hub::testing::SimpleWsClient> ws_;
  int next_id_ = 0;
  int connects_ = 0;
};

}  // namespace hub::soak
