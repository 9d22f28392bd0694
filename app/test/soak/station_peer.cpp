/*
 * Keeps one WebSocket connection that is opened on demand: call() and pump() both go through
 * ensure(), and a failure empties ws_ so that the next use connects again. Events are handed to
 * on_event_ on the caller's own thread, from within either method.
 */
#include "app/test/soak/station_peer.hpp"

#include <fmt/format.h>

namespace hub::soak {

using nlohmann::json;
using namespace std::chrono_literals;

bool StationPeer::ensure() {
  if (ws_) return true;
  auto c = hub::testing::SimpleWsClient::connect(port_, 2s);
  if (!c) return false;
  ws_.emplace(std::move(*c));
  ++connects_;
  return true;
}

std::optional<json> StationPeer::call(const std::string& action, const json& params,
                                      std::chrono::milliseconds limit) {
  if (!ensure()) return std::nullopt;
  // The counter is not reset on a new connection, so no two requests of this peer share an id.
  const std::string id = fmt::format("s{}", ++next_id_);
  const json request = {{"id", id}, {"action", action}, {"token", token_}, {"params", params}};
  if (!ws_->send_text(request.dump())) {
    ws_.reset();
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto text = left > 0ms ? ws_->recv_text(left) : std::unexpected(std::string("timed out"));
    if (!text) {
      // A time-out drops the connection too, unlike in pump(), so a late reply cannot turn up in a
      // later read.
      ws_.reset();
      return std::nullopt;
    }
    json j = json::parse(*text, nullptr, false);
    // Events can arrive ahead of the reply and are passed on here; a reply with another id is
    // skipped.
    if (j.contains("event")) {
      on_event_(j);
    } else if (j.value("id", "") == id) {
      return j;
    }
  }
}

bool StationPeer::pump(std::chrono::milliseconds limit) {
  if (!ensure()) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return true;
    auto text = ws_->recv_text(left);
    if (!text) {
      // A time-out leaves the connection as it was; anything else ended it.
      if (text.error() == "no message in time") return true;
      ws_.reset();
      return false;
    }
    // Malformed text gives a discarded value, for which contains() is false, so it is passed over.
    json j = json::parse(*text, nullptr, false);
    if (j.contains("event")) on_event_(j);
  }
}

}  // namespace hub::soak
