#include "core/base/value.hpp"

#include <fmt/format.h>

#include <utility>

namespace hub::base {

Value Value::integer(std::int64_t v, Pos p) {
  Value out;
  out.kind = Kind::Int;
  out.pos = p;
  out.negative = v < 0;
  out.magnitude = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  return out;
}

Value Value::unsigned_integer(std::uint64_t v, Pos p) {
  Value out;
  out.kind = Kind::Int;
  out.pos = p;
  out.magnitude = v;
  return out;
}

Value Value::string(std::string v, Pos p) {
  Value out;
  out.kind = Kind::String;
  out.pos = p;
  out.text = std::move(v);
  return out;
}

std::string ReadError::text() const {
  if (pos.line == 0) return what;
  return fmt::format("{} at line {} column {}", what, pos.line, pos.column);
}

const char* kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "boolean";
    case Value::Kind::Int:
      return "integer";
    case Value::Kind::Float:
      return "floating point";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
    case Value::Kind::DateTime:
      return "datetime";
  }
  return "value";
}

}  // namespace hub::base
