#pragma once
// What every action of the dispatcher is given, and the form of an action.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "core/ws/envelope.hpp"
#include "core/ws/hub_state.hpp"
#include "core/ws/request.hpp"

namespace hub::ws {

// Valid while the action runs (the dispatcher awaits it at once).
struct ActionContext {
  const std::shared_ptr<HubState>& state;
  const Request& request;
  const std::shared_ptr<ConnectionStreams>& streams;
};

using Action = boost::asio::awaitable<Response> (*)(const ActionContext& ctx);

// The text of params.<key> exactly as sent; none when params is absent or not an object, or the
// member is missing or not a string.
std::optional<std::string_view> param_text(const Request& request, std::string_view key);

}  // namespace hub::ws
