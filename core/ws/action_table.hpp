#pragma once
// The actions the WebSocket endpoint knows, each with its token rule and its handler. Areas fill
// the table through their registration functions, called from app start-up.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ws/connection_scope.hpp"
#include "core/ws/envelope.hpp"
#include "core/ws/request.hpp"

namespace hub::ws {

// Valid while the handler runs (the dispatcher awaits it at once).
struct ActionContext {
  const Request& request;
  ConnectionScope& connection;
};

using ActionHandler = std::function<boost::asio::awaitable<Response>(const ActionContext&)>;

// Open: anyone may call it ("hub.info", "hub.pair"); Paired: the request's token must match.
enum class TokenRule { Open, Paired };

class ActionTable {
 public:
  struct Route {
    std::string name;
    TokenRule rule = TokenRule::Paired;
    ActionHandler handler;  // empty: the action's area is not built yet
  };

  // Adds an action; a name added twice is a programming error.
  void add(std::string_view name, TokenRule rule, ActionHandler handler);
  // A paired action whose area is not built yet: after the token check it answers INTERNAL
  // "功能尚未启用: <action>".
  void add_pending(std::string_view name);
  // The route of exactly that name.
  const Route* find(std::string_view name) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// params.<key> as sent; null when params is absent or not an object, or has no such member.
const nlohmann::json* param(const Request& request, std::string_view key);

// The text of params.<key> exactly as sent; none when params is absent or not an object, or the
// member is missing or not a string.
std::optional<std::string_view> param_text(const Request& request, std::string_view key);

// The text of params.device_id, else "" (no trimming).
std::string param_device_id(const Request& request);

}  // namespace hub::ws
