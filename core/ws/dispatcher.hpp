#pragma once
// Turns one received text message into exactly one reply.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/config_store.hpp"
#include "core/base/log_throttle.hpp"
#include "core/rt/clock.hpp"
#include "core/ws/action_table.hpp"
#include "core/ws/connection_scope.hpp"
#include "core/ws/envelope.hpp"
#include "core/ws/token_check.hpp"

namespace hub::ws {

// The memory one message holds, counted against a limit over all connections; what a request
// builds from its message is counted with it.
class MessageMemory {
 public:
  // False when `bytes` more would pass the limit.
  virtual bool grow_by(std::uint64_t bytes) = 0;

 protected:
  ~MessageMemory() = default;
};

class Dispatcher {
 public:
  // The token is checked against the pairing state in `config`, which must outlive this.
  // The lines of requests without a valid token are held back past `limits` on `clock`.
  Dispatcher(ActionTable table, base::ConfigStore& config, rt::Clock& clock = rt::system_clock(),
             log::ThrottleLimits limits = {});

  // Parses the request, checks the token of a paired action, runs the action. Never fails:
  // every outcome is a Response, an exception escaping a handler included.
  boost::asio::awaitable<Response> handle(std::string text, ConnectionScope& connection) const;
  // The same without a copy; `text` must stay valid until the reply is out. The params are
  // built only for a request that may run, within a bound per message (small for the actions
  // that need no token) and, when given, counted in `memory`; past it the request is answered
  // BAD_REQUEST.
  boost::asio::awaitable<Response> handle_view(std::string_view text, ConnectionScope& connection,
                                               MessageMemory* memory = nullptr) const;

  const ActionTable& table() const { return table_; }

 private:
  boost::asio::awaitable<bool> token_valid(const Request& request) const;
  bool token_matches(const base::HubConfig& config, const std::string& token) const;

  // The lines that a request without a valid token causes; a paired request's are never held.
  struct UnpairedLines {
    UnpairedLines(rt::Clock& clock, log::ThrottleLimits limits);
    log::LineThrottle request;
    log::LineThrottle refused;
    log::LineThrottle unreadable;
    log::LineThrottle oversized;
  };

  ActionTable table_;
  base::ConfigStore& config_;
  std::shared_ptr<UnpairedLines> unpaired_;
  std::shared_ptr<VerifiedTokens> verified_;
};

}  // namespace hub::ws
