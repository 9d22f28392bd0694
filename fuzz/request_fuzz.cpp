// A message that reads as a request must hold exactly what the request says, checked against
// the parsed tree; a message that does not must fail with a positioned, non-empty text.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/base/json_parse.hpp"
#include "core/ws/request.hpp"

namespace {

using hub::base::Value;

void check(bool ok) {
  if (!ok) std::abort();
}

// The one member named `key`, or null when there is none; a repeated key cannot have read.
const Value* member(const Value& object, std::string_view key) {
  const Value* found = nullptr;
  for (const auto& m : object.members) {
    if (m.key != key) continue;
    check(found == nullptr);
    found = &m.value;
  }
  return found;
}

void check_text(const Value* v, const std::string& expected) {
  check(v != nullptr && v->kind == Value::Kind::String && v->text == expected);
}

void check_optional_text(const Value* v, const std::optional<std::string>& expected) {
  if (!expected) {
    check(v == nullptr || v->kind == Value::Kind::Null);
    return;
  }
  check_text(v, *expected);
}

void check_params(const Value* v, const std::optional<nlohmann::json>& expected) {
  if (!expected) {
    check(v == nullptr || v->kind == Value::Kind::Null);
    return;
  }
  check(v != nullptr && v->kind != Value::Kind::Null && hub::base::to_nlohmann(*v) == *expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = hub::ws::read_request(text);
  if (!request) {
    check(!request.error().what.empty() && request.error().pos.line != 0);
    return 0;
  }
  auto tree = hub::base::parse_json(text);
  check(tree.has_value());
  if (tree->kind == Value::Kind::Array) {
    check(tree->items.size() == 4);
    check_text(&tree->items[0], request->id);
    check_text(&tree->items[1], request->action);
    check_optional_text(&tree->items[2], request->token);
    check_params(&tree->items[3], request->params);
    return 0;
  }
  check(tree->kind == Value::Kind::Object);
  check_text(member(*tree, "id"), request->id);
  check_text(member(*tree, "action"), request->action);
  check_optional_text(member(*tree, "token"), request->token);
  check_params(member(*tree, "params"), request->params);
  return 0;
}
