#include "core/ws/upgrade.hpp"

#include <fmt/format.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "core/base/log_excerpt.hpp"

namespace hub::ws {
namespace {

namespace http = boost::beast::http;

void append_header(std::string& out, const http::request_header<>& head, http::field name) {
  const auto it = head.find(name);
  if (it == head.end()) {
    out += "None";
    return;
  }
  out += "Some(\"";
  out += log::log_escaped(it->value());
  out += "\")";
}

// Only the first field counts, as in the protocol layer that accepts the upgrade afterwards.
bool first_has_token(const http::request_header<>& head, http::field name, std::string_view token) {
  const auto it = head.find(name);
  return it != head.end() && http::token_list{it->value()}.exists(token);
}

}  // namespace

std::string upgrade_request_summary(const http::request_header<>& head) {
  std::string out = "method=";
  out += log::log_escaped(head.method_string());
  out += " uri=";
  out += log::log_escaped(head.target());
  out += " upgrade=";
  append_header(out, head, http::field::upgrade);
  out += " origin=";
  append_header(out, head, http::field::origin);
  return out;
}

std::expected<void, std::string> check_upgrade_request(const http::request_header<>& head) {
  if (head.method() != http::verb::get) {
    return std::unexpected(
        fmt::format("method {} is not GET", log::log_escaped(head.method_string())));
  }
  if (head.version() < 11) return std::unexpected("HTTP version below 1.1");
  if (!first_has_token(head, http::field::connection, "upgrade")) {
    return std::unexpected("no \"upgrade\" token in the Connection header");
  }
  const auto upgrade = head.find(http::field::upgrade);
  if (upgrade == head.end() ||
      !boost::beast::iequals(upgrade->value(), std::string_view("websocket"))) {
    return std::unexpected("the Upgrade header is not \"websocket\"");
  }
  const auto version = head.find(http::field::sec_websocket_version);
  if (version == head.end() || version->value() != "13") {
    return std::unexpected("Sec-WebSocket-Version is not 13");
  }
  const auto key = head.find(http::field::sec_websocket_key);
  if (key == head.end() || key->value().empty()) {
    return std::unexpected("no Sec-WebSocket-Key header");
  }
  if (key->value().size() > 24) return std::unexpected("Sec-WebSocket-Key is too long");
  if (head.count(http::field::sec_websocket_key) != 1) {
    return std::unexpected("more than one Sec-WebSocket-Key header");
  }
  return {};
}

}  // namespace hub::ws
