#pragma once
// The strict record reader and its writing counterpart. A record type is described once (keys
// in declaration order, member pointers, which keys are required) and read from or written to
// the Value tree that every front end (TOML, JSON) produces, so all formats share one set of
// rules and one set of error texts. Error texts never quote input values.
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/secret.hpp"
#include "core/base/value.hpp"

namespace hub::base {

// What an array holding more elements than its record has fields gives.
enum class ExtraElements {
  InvalidLength,       // "invalid length N, expected struct X with K elements"
  TrailingCharacters,  // "trailing characters" at the first extra element
  FewerElements,       // "invalid length N, expected fewer elements in array"
};

struct ReadOptions {
  // Null reads as none for optional fields; every other field refuses it (JSON records).
  bool null_as_none = false;
  // "-0" reads as 0 for unsigned fields; JSON records refuse any minus sign there.
  bool unsigned_minus_zero = true;
  ExtraElements extra_elements = ExtraElements::InvalidLength;
  // Turns the stored text of a credential into its value; unset: the text is the value.
  std::function<Secret(std::string stored)> open_secret;
};

struct WriteOptions {
  // False where absent means no key (TOML, which has no null, and key-dropping JSON forms):
  // kNullWhenAbsent fields are then left out like any other absent optional.
  bool nulls = true;
  // Turns a credential into the text to store; unset: writing a credential fails.
  std::function<std::expected<std::string, std::string>(const Secret&)> seal_secret;
};

using ReadResult = std::expected<void, ReadError>;
// A written value, or nothing for an absent optional.
using Written = std::expected<std::optional<Value>, std::string>;

enum FieldFlags : unsigned {
  kDefaulted = 0,
  kRequired = 1,         // a missing key fails the read
  kOmitWhenEmpty = 2,    // an empty list is left out when writing
  kNullWhenAbsent = 4,   // an absent optional is written as null instead of being left out
  kRequiredInArray = 8,  // the positional form must give an element for it (null allowed)
};

// One field of a record, made by field<&T::member>(key, flags).
struct FieldDesc {
  std::string_view key;
  unsigned flags = kDefaulted;
  ReadResult (*read)(const Value&, void* record, const ReadOptions&) = nullptr;
  Written (*write)(const void* record, const WriteOptions&) = nullptr;
};

// A record: its name in error texts ("PaperSize" gives "struct PaperSize") and its fields in
// declaration order, which is also the order of the positional (array) form and of writing.
struct RecordDesc {
  std::string_view name;
  std::span<const FieldDesc> fields;
};

// A record type: one for which `describe(std::type_identity<T>)` is found beside T.
template <typename T>
concept Record = requires {
  { describe(std::type_identity<T>{}) } -> std::same_as<const RecordDesc&>;
};

namespace record_detail {

ReadResult read_value(const Value& v, std::string& out, const ReadOptions& o);
ReadResult read_value(const Value& v, bool& out, const ReadOptions& o);
ReadResult read_value(const Value& v, std::uint8_t& out, const ReadOptions& o);
ReadResult read_value(const Value& v, std::uint16_t& out, const ReadOptions& o);
ReadResult read_value(const Value& v, std::uint32_t& out, const ReadOptions& o);
ReadResult read_value(const Value& v, std::uint64_t& out, const ReadOptions& o);
ReadResult read_value(const Value& v, std::int32_t& out, const ReadOptions& o);
ReadResult read_value(const Value& v, std::int64_t& out, const ReadOptions& o);
ReadResult read_value(const Value& v, float& out, const ReadOptions& o);
ReadResult read_value(const Value& v, double& out, const ReadOptions& o);
ReadResult read_value(const Value& v, Secret& out, const ReadOptions& o);
ReadResult read_value(const Value& v, Value& out, const ReadOptions& o);
ReadResult read_value(const Value& v, nlohmann::json& out, const ReadOptions& o);
template <Record T>
ReadResult read_value(const Value& v, T& out, const ReadOptions& o);
template <typename T>
ReadResult read_value(const Value& v, std::optional<T>& out, const ReadOptions& o);
template <typename T>
ReadResult read_value(const Value& v, std::vector<T>& out, const ReadOptions& o);
template <typename T>
ReadResult read_value(const Value& v, std::map<std::string, T>& out, const ReadOptions& o);

Written write_value(const std::string& v, const WriteOptions& o);
Written write_value(bool v, const WriteOptions& o);
Written write_value(std::uint8_t v, const WriteOptions& o);
Written write_value(std::uint16_t v, const WriteOptions& o);
Written write_value(std::uint32_t v, const WriteOptions& o);
Written write_value(std::uint64_t v, const WriteOptions& o);
Written write_value(std::int32_t v, const WriteOptions& o);
Written write_value(std::int64_t v, const WriteOptions& o);
Written write_value(float v, const WriteOptions& o);
Written write_value(double v, const WriteOptions& o);
Written write_value(const Secret& v, const WriteOptions& o);
Written write_value(const Value& v, const WriteOptions& o);
Written write_generic(const nlohmann::json& v);
// Only a generic value itself: nlohmann::json converts implicitly from nearly anything.
template <std::same_as<nlohmann::json> J>
Written write_value(const J& v, const WriteOptions&) {
  return write_generic(v);
}
template <Record T>
Written write_value(const T& v, const WriteOptions& o);
template <typename T>
Written write_value(const std::optional<T>& v, const WriteOptions& o);
template <typename T>
Written write_value(const std::vector<T>& v, const WriteOptions& o);
template <typename T>
Written write_value(const std::map<std::string, T>& v, const WriteOptions& o);

ReadResult read_record_into(const Value& v, const RecordDesc& desc, void* out,
                            const ReadOptions& o);
Written write_record_from(const RecordDesc& desc, const void* record, const WriteOptions& o);
ReadError invalid_type(const Value& v, std::string_view expected);
// "recursion limit exceeded" at a container that the parser marked too deep.
ReadError too_deep(const Value& v);
// The first container in source order that the parser marked too deep, if any.
const Value* first_too_deep(const Value& v);

template <Record T>
ReadResult read_value(const Value& v, T& out, const ReadOptions& o) {
  return read_record_into(v, describe(std::type_identity<T>{}), &out, o);
}

template <typename T>
ReadResult read_value(const Value& v, std::optional<T>& out, const ReadOptions& o) {
  if (v.kind == Value::Kind::Null && o.null_as_none) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto r = read_value(v, inner, o); !r) return r;
  out = std::move(inner);
  return {};
}

template <typename T>
ReadResult read_value(const Value& v, std::vector<T>& out, const ReadOptions& o) {
  if (v.too_deep) return std::unexpected(too_deep(v));
  if (v.kind != Value::Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    T element{};
    if (auto r = read_value(item, element, o); !r) return r;
    out.push_back(std::move(element));
  }
  return {};
}

// A repeated key: the later member replaces the earlier one.
template <typename T>
ReadResult read_value(const Value& v, std::map<std::string, T>& out, const ReadOptions& o) {
  if (v.too_deep) return std::unexpected(too_deep(v));
  if (v.kind != Value::Kind::Object) return std::unexpected(invalid_type(v, "a map"));
  out.clear();
  for (const Member& m : v.members) {
    T element{};
    if (auto r = read_value(m.value, element, o); !r) return r;
    out.insert_or_assign(m.key, std::move(element));
  }
  return {};
}

template <Record T>
Written write_value(const T& v, const WriteOptions& o) {
  return write_record_from(describe(std::type_identity<T>{}), &v, o);
}

template <typename T>
Written write_value(const std::optional<T>& v, const WriteOptions& o) {
  if (!v) return std::optional<Value>{};
  return write_value(*v, o);
}

template <typename T>
Written write_value(const std::vector<T>& v, const WriteOptions& o) {
  Value array;
  array.kind = Value::Kind::Array;
  for (const T& element : v) {
    auto w = write_value(element, o);
    if (!w) return std::unexpected(std::move(w.error()));
    array.items.push_back(*w ? std::move(**w) : Value{});
  }
  return array;
}

template <typename T>
Written write_value(const std::map<std::string, T>& v, const WriteOptions& o) {
  Value object;
  object.kind = Value::Kind::Object;
  for (const auto& [key, element] : v) {
    auto w = write_value(element, o);
    if (!w) return std::unexpected(std::move(w.error()));
    object.members.push_back(Member{key, {}, *w ? std::move(**w) : Value{}});
  }
  return object;
}

template <typename C, typename M>
C class_of(M C::*);

template <auto Member>
ReadResult read_member(const Value& v, void* record, const ReadOptions& o) {
  using C = decltype(class_of(Member));
  return read_value(v, static_cast<C*>(record)->*Member, o);
}

template <auto Member>
Written write_member(const void* record, const WriteOptions& o) {
  using C = decltype(class_of(Member));
  return write_value(static_cast<const C*>(record)->*Member, o);
}

}  // namespace record_detail

// The description of one field: its exact key, its member and its FieldFlags.
template <auto Member>
constexpr FieldDesc field(std::string_view key, unsigned flags = kDefaulted) {
  return {key, flags, &record_detail::read_member<Member>, &record_detail::write_member<Member>};
}

// Reads a record from a table (or its positional array form); keys not given keep the values
// of T{}. The first fault ends the read and nothing partial is returned.
template <Record T>
std::expected<T, ReadError> read_record(const Value& v, const ReadOptions& options = {}) {
  T out{};
  if (auto r = record_detail::read_value(v, out, options); !r) return std::unexpected(r.error());
  return out;
}

// Writes a record as an Object whose members follow the field order; absent optionals are
// left out. Fails only when a credential cannot be sealed.
template <Record T>
std::expected<Value, std::string> write_record(const T& record, const WriteOptions& options = {}) {
  auto w = record_detail::write_value(record, options);
  if (!w) return std::unexpected(std::move(w.error()));
  return std::move(**w);
}

}  // namespace hub::base
