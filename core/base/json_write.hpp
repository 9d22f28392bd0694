#pragma once
// Compact UTF-8 JSON output: the value primitives, a generic value with sorted keys, and small
// helpers that write a record's members in their own order. Nothing here throws.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/base/value.hpp"

namespace hub::base {

// Escapes only '"', '\\' and characters below U+0020 (\b \f \n \r \t, others \u00xx with
// lowercase hex); invalid UTF-8 is replaced with U+FFFD.
void write_json_string(std::string& out, std::string_view s);

// Shortest text that reads back as the same double, always with a digit after the point:
// fixed for 1e-5 <= |v| < 1e16 ("12.0", "0.1"), else "1.0e20", "1.5e-7" (no '+', no leading
// zeros in the exponent). -0.0 keeps its sign; NaN and infinities are null.
void write_f64(std::string& out, double v);
// The same forms with the shortest digits that read back as the same float ("2.3").
void write_f32(std::string& out, float v);

void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);
void write_bool(std::string& out, bool v);
void write_null(std::string& out);

// A generic value: object keys in ascending byte order at every depth, floats as write_f64.
// Binary and discarded values (never held by the hub) are written as null.
void write_json_value(std::string& out, const nlohmann::json& v);
std::string dump_json(const nlohmann::json& v);

// A Value tree written as it stands: object members in their order (records written directly),
// floats taken from 32-bit floats in their shortest f32 form, non-finite floats as null.
// Date-times never come from records and are written as null.
void write_json_tree(std::string& out, const Value& v);

// The same tree pretty-printed: each member or element on its own line, indented two spaces per
// level, `"key": value`, the closing bracket on its own line, no line break at the end; empty
// containers stay "{}" and "[]".
void write_json_pretty(std::string& out, const Value& v);

// Writes one object member by member: begin(), then key(name) and one value written to the
// returned string for each member, then end().
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) {}
  void begin();
  std::string& key(std::string_view name);
  void end();

 private:
  std::string& out_;
  bool first_ = true;
};

// The same for an array: begin(), item() before each element, end().
class JsonArrayWriter {
 public:
  explicit JsonArrayWriter(std::string& out) : out_(out) {}
  void begin();
  std::string& item();
  void end();

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace hub::base
