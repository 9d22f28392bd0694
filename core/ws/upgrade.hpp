#pragma once
// Reading the HTTP request that should open a WebSocket connection: the one-line summary that
// the handshake log lines show, and the checks of the opening handshake.
#include <boost/beast/http/message.hpp>
#include <expected>
#include <string>
#include <string_view>

namespace hub::ws {

// "method=GET uri=/ upgrade=Some(\"websocket\") origin=None": present headers as Some("…"),
// absent ones as None; in the method, the target and the header values quotes, backslashes and
// bytes outside printable ASCII are escaped.
std::string upgrade_request_summary(const boost::beast::http::request_header<>& head);

// The opening handshake's own rules: GET, HTTP/1.1 or later, Connection with the token
// "upgrade", Upgrade "websocket" (both without regard to case), Sec-WebSocket-Version 13, a
// Sec-WebSocket-Key (at most 24 characters, the length of a valid one). Host is not required.
// The error says which rule failed.
std::expected<void, std::string> check_upgrade_request(
    const boost::beast::http::request_header<>& head);

}  // namespace hub::ws
