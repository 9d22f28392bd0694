#pragma once
// The request envelope of one WebSocket text message, read strictly.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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

}  // namespace hub::ws
