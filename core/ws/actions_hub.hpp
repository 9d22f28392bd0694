#pragma once
// The two actions that need no token: what this program is, and pairing.
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "core/ws/actions.hpp"

namespace hub::ws {

inline constexpr std::string_view kHubVersion = "0.1.14";
inline constexpr std::string_view kHubPlatform = "linux";

// {app, capabilities, cloud_hub_id, hostname, platform, version}; cannot fail.
boost::asio::awaitable<Response> action_hub_info(const ActionContext& ctx);

// Exchanges params.code for a new token, which replaces the one valid token.
boost::asio::awaitable<Response> action_hub_pair(const ActionContext& ctx);

}  // namespace hub::ws
