/*
 * Moves data between Value trees and C++ records by walking a RecordDesc, whose fields carry
 * type-erased read and write functions. Reading enters at read_record_into, which chooses the
 * keyed or the positional form by the value's kind; each field's function then leads to a
 * read_value overload, and nested records come back through the same entry. Writing mirrors this
 * through write_record_from and the write_value overloads. The first error ends either walk, so a
 * failed read can leave the record partly filled; read_record keeps that copy to itself.
 */
#include "core/base/record.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/json_parse.hpp"

namespace hub::base {

namespace record_detail {
namespace {

using Kind = Value::Kind;

ReadError out_of_range(const Value& v, std::string_view expected) {
  return {fmt::format("invalid value: integer out of range, expected {}", expected), v.pos};
}

// A Value keeps sign and magnitude apart, so the range is checked on the 64-bit magnitude before
// any narrowing cast. `out` is assigned only once the value is known to fit.
template <typename I>
ReadResult read_integer(const Value& v, I& out, std::string_view expected, const ReadOptions& o) {
  // A value of kind Float is refused here even when it is whole; only the opposite direction, an
  // integer for a float, is allowed.
  if (v.kind != Kind::Int) return std::unexpected(invalid_type(v, expected));
  using U = std::make_unsigned_t<I>;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<I>::max());
  // "-0" (possible in JSON) is zero, also for unsigned fields unless the format refuses signs.
  const bool minus_zero_ok = std::is_signed_v<I> || o.unsigned_minus_zero;
  if (v.negative && (v.magnitude != 0 || !minus_zero_ok)) {
    if constexpr (std::is_unsigned_v<I>) {
      return std::unexpected(out_of_range(v, expected));
    } else {
      // The negative side reaches one further than the positive. For i32, max is 2147483647:
      // magnitude 2147483648 gives the minimum, and 2147483649 is refused.
      if (v.magnitude > max + 1) return std::unexpected(out_of_range(v, expected));
      // Two's complement negation of the magnitude, done in the unsigned type.
      out = static_cast<I>(static_cast<U>(U{0} - static_cast<U>(v.magnitude)));
      return {};
    }
  }
  if (v.magnitude > max) return std::unexpected(out_of_range(v, expected));
  out = static_cast<I>(v.magnitude);
  return {};
}

// Integers are accepted where a float is expected: `w_in = 4` in a hand-edited file means 4.0.
ReadResult read_number(const Value& v, double& out, std::string_view expected) {
  if (v.kind == Kind::Float) {
    out = v.number;
  } else if (v.kind == Kind::Int) {
    // Magnitudes above 2^53 may be rounded here, as a double cannot hold each of them. A negative
    // zero integer becomes -0.0.
    auto m = static_cast<double>(v.magnitude);
    out = v.negative ? -m : m;
  } else {
    return std::unexpected(invalid_type(v, expected));
  }
  return {};
}

// Round to nearest, overflowing to infinity, without the undefined out-of-range cast.
float to_f32(double d) {
  constexpr double kOverflow = 0x1.ffffffp127;  // FLT_MAX plus half an ulp: rounds to inf
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (d >= kOverflow) return kInf;
  if (d <= -kOverflow) return -kInf;
  // Between FLT_MAX and the overflow threshold the nearest float is FLT_MAX itself, so the result
  // is clamped, not infinite.
  if (d > kMax) return std::numeric_limits<float>::max();
  if (d < -kMax) return -std::numeric_limits<float>::max();
  // NaN fails each comparison above and passes through this cast as NaN.
  return static_cast<float>(d);
}

// Serves both too many and too few elements: three elements for a two-field PaperSize give
// "invalid length 3, expected struct PaperSize with 2 elements".
std::string invalid_length(std::size_t found, const RecordDesc& desc) {
  return fmt::format("invalid length {}, expected struct {} with {} elements", found, desc.name,
                     desc.fields.size());
}

// `given` runs parallel to desc.fields and must be as long. When several required keys are
// missing, the first in declaration order is named, at the position of the record, since the key
// has none.
ReadResult missing_required(const Value& record, const RecordDesc& desc,
                            const std::vector<bool>& given) {
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    if ((desc.fields[i].flags & kRequired) && !given[i]) {
      return std::unexpected(
          ReadError{fmt::format("missing field `{}`", desc.fields[i].key), record.pos});
    }
  }
  return {};
}

// Members are taken in source order, so the earliest bad or repeated key is reported, and missing
// keys only after the whole table was read. Each key is looked up by a linear scan of the fields.
ReadResult read_table(const Value& v, const RecordDesc& desc, void* out, const ReadOptions& o) {
  std::vector<bool> given(desc.fields.size(), false);
  for (const Member& m : v.members) {
    std::size_t i = 0;
    while (i < desc.fields.size() && desc.fields[i].key != m.key) ++i;
    // This comes before the duplicate check, so an unknown key may also be repeated.
    if (i == desc.fields.size()) continue;  // keys outside the model are skipped unread
    if (given[i]) {
      Pos at = m.key_pos.line != 0 ? m.key_pos : m.value.pos;
      return std::unexpected(ReadError{fmt::format("duplicate field `{}`", m.key), at});
    }
    given[i] = true;
    if (auto r = desc.fields[i].read(m.value, out, o); !r) return r;
  }
  return missing_required(v, desc, given);
}

// Element i fills field i, so reordering a record's fields changes the meaning of its array form.
// Elements that have a field are read before the count is judged: a bad element is reported ahead
// of a wrong length.
ReadResult read_positional(const Value& v, const RecordDesc& desc, void* out,
                           const ReadOptions& o) {
  const std::size_t n = v.items.size();
  const std::size_t k = desc.fields.size();
  for (std::size_t i = 0; i < n && i < k; ++i) {
    if (auto r = desc.fields[i].read(v.items[i], out, o); !r) return r;
  }
  if (n > k) {
    switch (o.extra_elements) {
      case ExtraElements::TrailingCharacters:
        return std::unexpected(ReadError{"trailing characters", v.items[k].pos});
      case ExtraElements::FewerElements:
        return std::unexpected(ReadError{
            fmt::format("invalid length {}, expected fewer elements in array", n), v.pos});
      // Leaves the switch for the shared error below it.
      case ExtraElements::InvalidLength:
        break;
    }
    return std::unexpected(ReadError{invalid_length(n, desc), v.pos});
  }
  // With two elements for four fields, this looks at fields 2 and 3. Those with neither flag keep
  // the value already in the record.
  for (std::size_t i = n; i < k; ++i) {
    if (desc.fields[i].flags & (kRequired | kRequiredInArray)) {
      return std::unexpected(ReadError{invalid_length(n, desc), v.pos});
    }
  }
  return {};
}

}  // namespace

// Recursion follows the tree's depth, which the parser bounds.
const Value* first_too_deep(const Value& v) {
  // The container is tested before its children, so the outermost marked one on a path is found.
  // The result points into the tree passed in and lives no longer than it.
  if (v.too_deep) return &v;
  for (const Value& item : v.items) {
    if (const Value* deep = first_too_deep(item)) return deep;
  }
  for (const Member& m : v.members) {
    if (const Value* deep = first_too_deep(m.value)) return deep;
  }
  return nullptr;
}

ReadError invalid_type(const Value& v, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", kind_name(v.kind), expected), v.pos};
}

ReadError too_deep(const Value& v) { return {"recursion limit exceeded", v.pos}; }

// `out` must point to an object of exactly the type that `desc` describes: the field functions
// cast it back without a check.
ReadResult read_record_into(const Value& v, const RecordDesc& desc, void* out,
                            const ReadOptions& o) {
  if (v.too_deep) return std::unexpected(too_deep(v));
  switch (v.kind) {
    case Kind::Object:
      return read_table(v, desc, out, o);
    case Kind::Array:
      return read_positional(v, desc, out, o);
    // A date-time stands for a table without keys.
    case Kind::DateTime:
      // All flags in this vector are false, so the first required field is reported missing; a
      // record without required fields reads successfully and stays as it was.
      return missing_required(v, desc, std::vector<bool>(desc.fields.size()));
    default:
      return std::unexpected(invalid_type(v, fmt::format("struct {}", desc.name)));
  }
}

// Each field's writer has three outcomes: an error, which ends the record; nothing, for an absent
// optional; or a value to append.
Written write_record_from(const RecordDesc& desc, const void* record, const WriteOptions& o) {
  Value object;
  object.kind = Kind::Object;
  for (const FieldDesc& f : desc.fields) {
    auto w = f.write(record, o);
    if (!w) return std::unexpected(std::move(w.error()));
    if (!*w) {
      // Both conditions are needed: the field must ask for a null and the output format must have
      // one. Otherwise the key is left out.
      if ((f.flags & kNullWhenAbsent) && o.nulls)
        object.members.push_back(Member{std::string(f.key), {}, {}});
      continue;
    }
    // Tests for arrays only; an empty string or an empty map is still written under this flag.
    if ((f.flags & kOmitWhenEmpty) && (*w)->kind == Kind::Array && (*w)->items.empty()) continue;
    object.members.push_back(Member{std::string(f.key), {}, std::move(**w)});
  }
  return object;
}

ReadResult read_value(const Value& v, std::string& out, const ReadOptions&) {
  if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
  out = v.text;
  return {};
}

ReadResult read_value(const Value& v, bool& out, const ReadOptions&) {
  if (v.kind != Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.boolean;
  return {};
}

// The type name ends up in the error text: 300 read into this type gives "invalid value: integer
// out of range, expected u8".
ReadResult read_value(const Value& v, std::uint8_t& out, const ReadOptions& o) {
  return read_integer(v, out, "u8", o);
}
ReadResult read_value(const Value& v, std::uint16_t& out, const ReadOptions& o) {
  return read_integer(v, out, "u16", o);
}
ReadResult read_value(const Value& v, std::uint32_t& out, const ReadOptions& o) {
  return read_integer(v, out, "u32", o);
}
ReadResult read_value(const Value& v, std::uint64_t& out, const ReadOptions& o) {
  return read_integer(v, out, "u64", o);
}
ReadResult read_value(const Value& v, std::int32_t& out, const ReadOptions& o) {
  return read_integer(v, out, "i32", o);
}
ReadResult read_value(const Value& v, std::int64_t& out, const ReadOptions& o) {
  return read_integer(v, out, "i64", o);
}

// Read as a double and then narrowed, so 1e39 becomes infinity instead of an error, unlike
// integers that do not fit.
ReadResult read_value(const Value& v, float& out, const ReadOptions&) {
  double d = 0;
  if (auto r = read_number(v, d, "f32"); !r) return r;
  out = to_f32(d);
  return {};
}

ReadResult read_value(const Value& v, double& out, const ReadOptions&) {
  return read_number(v, out, "f64");
}

ReadResult read_value(const Value& v, Secret& out, const ReadOptions& o) {
  if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
  out = o.open_secret ? o.open_secret(v.text) : Secret(v.text);
  return {};
}

// Any kind is accepted, so the depth mark is the only ground for refusal. The whole tree is
// searched because no typed reader will visit the nested containers later.
ReadResult read_value(const Value& v, Value& out, const ReadOptions&) {
  if (const Value* deep = first_too_deep(v)) return std::unexpected(too_deep(*deep));
  out = v;
  return {};
}

ReadResult read_value(const Value& v, nlohmann::json& out, const ReadOptions&) {
  // Checked before the assignment, so a refused tree leaves `out` unchanged.
  if (const Value* deep = first_too_deep(v)) return std::unexpected(too_deep(*deep));
  out = to_nlohmann(v);
  return {};
}

Written write_value(const std::string& v, const WriteOptions&) { return Value::string(v); }

Written write_value(bool v, const WriteOptions&) {
  Value out;
  out.kind = Kind::Bool;
  out.boolean = v;
  return out;
}

Written write_value(std::uint8_t v, const WriteOptions&) { return Value::unsigned_integer(v); }
Written write_value(std::uint16_t v, const WriteOptions&) { return Value::unsigned_integer(v); }
Written write_value(std::uint32_t v, const WriteOptions&) { return Value::unsigned_integer(v); }
Written write_value(std::uint64_t v, const WriteOptions&) { return Value::unsigned_integer(v); }
Written write_value(std::int32_t v, const WriteOptions&) { return Value::integer(v); }
Written write_value(std::int64_t v, const WriteOptions&) { return Value::integer(v); }

Written write_value(double v, const WriteOptions&) {
  Value out;
  out.kind = Kind::Float;
  out.number = v;
  return out;
}

// Widened exactly: the text then reads back as the same f32.
Written write_value(float v, const WriteOptions& o) {
  // The double argument selects the overload above; passing `v` itself would call this function
  // again.
  auto w = write_value(double{v}, o);
  if (w && *w) (*w)->single = true;
  return w;
}

Written write_value(const Secret& v, const WriteOptions& o) {
  // Without a sealing function the write fails instead of storing the plain text. Reading is more
  // lenient: without open_secret the stored text is taken as the value.
  if (!o.seal_secret) return std::unexpected(std::string("no way to store a credential"));
  auto sealed = o.seal_secret(v);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return Value::string(std::move(*sealed));
}

Written write_value(const Value& v, const WriteOptions&) { return v; }

// Has its own name because the header sees only a forward declaration of nlohmann::json; the
// constrained write_value template there forwards to it.
Written write_generic(const nlohmann::json& v) { return from_nlohmann(v); }

}  // namespace record_detail
}  // namespace hub::base
