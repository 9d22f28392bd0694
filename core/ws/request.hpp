#pragma once
// The request envelope of one WebSocket text message, read strictly.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/json_parse.hpp"
#include "core/base/record.hpp"
#include "core/base/value.hpp"

namespace hub::ws {

struct Request {
  std::string id;
  std::string action;
  std::optional<std::string> token;      // JSON null counts as absent
  std::optional<nlohmann::json> params;  // any JSON value; null counts as absent
};

const base::RecordDesc& describe(std::type_identity<Request>);

// Reads one message: an object (members in any order, others ignored) or an array of exactly
// the four values. The error's text() is what the dispatcher reports; it never quotes input.
std::expected<Request, base::ReadError> read_request(std::string_view text);

// A message read as read_request reads it (every fault found, with the same error) but for
// building its params: a container stands as its text, a view into the message, until
// build_request_params. So a request can be refused before it costs more than its text.
struct RequestHead {
  Request request;  // without params
  std::optional<base::Value> params;
};
std::expected<RequestHead, base::ReadError> read_request_head(std::string_view text);

// Builds the head's params into its request within `budget`; fails only where they would pass
// it ("memory limit exceeded" at the params). The message must still be there.
std::expected<void, base::ReadError> build_request_params(RequestHead& head,
                                                          base::JsonBudget& budget);

}  // namespace hub::ws
