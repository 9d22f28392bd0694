#pragma once
// Records as JSON: read strictly from text, written directly (keys in field order) or turned
// into a generic JSON value (keys sorted, 32-bit floats widened).
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_parse.hpp"
#include "core/base/json_write.hpp"
#include "core/base/record.hpp"

namespace hub::base {

// The rules of every JSON record: null reads as none for optional fields only, extra
// elements of the positional form are trailing characters, unsigned numbers take no sign.
inline ReadOptions json_read_options() {
  ReadOptions o;
  o.null_as_none = true;
  o.unsigned_minus_zero = false;
  o.extra_elements = ExtraElements::TrailingCharacters;
  return o;
}

// Values read from a JSON text nest at most 127 deep, the outermost counted; the values of
// skipped members are checked but not limited.
inline JsonParseOptions json_record_parse_options() { return {.mark_too_deep = true}; }

// Reads any value the record reader knows (a record, a list, a map) from a whole JSON text.
template <typename T>
std::expected<T, ReadError> read_json_as(std::string_view text) {
  auto tree = parse_json(text, json_record_parse_options());
  if (!tree) return std::unexpected(std::move(tree.error()));
  T out{};
  if (auto r = record_detail::read_value(*tree, out, json_read_options()); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

// Reads one record from a whole JSON text.
template <Record T>
std::expected<T, ReadError> read_json_record(std::string_view text) {
  return read_json_as<T>(text);
}

// The record written directly: keys in field order, absent optionals as their flags say.
// Records holding credentials cannot be written this way.
template <Record T>
std::string to_json_text(const T& record) {
  auto tree = write_record(record);
  std::string out;
  write_json_tree(out, tree ? *tree : Value{});
  return out;
}

// The record pretty-printed as write_json_pretty does: the form of the hub's small state files.
template <Record T>
std::string to_pretty_json_text(const T& record) {
  auto tree = write_record(record);
  std::string out;
  write_json_pretty(out, tree ? *tree : Value{});
  return out;
}

// A list of records written directly: a JSON array in list order.
template <Record T>
std::string to_json_text(const std::vector<T>& records) {
  auto tree = record_detail::write_value(records, WriteOptions{});
  std::string out;
  write_json_tree(out, tree && *tree ? **tree : Value{});
  return out;
}

// The record as a generic JSON value (what reply data holds).
template <Record T>
nlohmann::json to_json_value(const T& record) {
  auto tree = write_record(record);
  return tree ? to_nlohmann(*tree) : nlohmann::json();
}

}  // namespace hub::base
