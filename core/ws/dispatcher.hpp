#pragma once
// Turns one received text message into exactly one reply.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/ws/envelope.hpp"
#include "core/ws/hub_state.hpp"

namespace hub::ws {

// Parses the request, checks the token (all but "hub.info" and "hub.pair"), runs the action.
// Never fails: every outcome is a Response.
boost::asio::awaitable<Response> handle_request(std::shared_ptr<HubState> state, std::string text,
                                                std::shared_ptr<ConnectionStreams> streams);

}  // namespace hub::ws
