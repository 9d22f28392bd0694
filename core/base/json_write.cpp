/*
 * Appends JSON text to a caller's string, from an nlohmann value or from a Value tree, the latter
 * also in indented form. The two compact walkers switch on the kind, hand scalars to the primitive
 * writers and recurse into containers through the object and array writers. Those writers place
 * the commas and return the very string being built, so one value must be written after each key
 * or item. Text is only ever added at the end, and what the string already held stays.
 */
#include "core/base/json_write.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/platform/utf8.hpp"

namespace hub::base {
namespace {

// Writes the shortest round-trip digits of v (from to_chars' scientific form) as fixed text
// for moderate magnitudes and as d.ddd e N otherwise, always with a digit after the point.
template <typename F>
void write_float(std::string& out, F v) {
  // to_chars spells these "inf" and "nan", which JSON lacks and which have no exponent for the
  // steps below to find.
  if (!std::isfinite(v)) {
    write_null(out);
    return;
  }
  // The longest double in this form, such as -1.7976931348623157e+308, takes 24 characters, so the
  // result needs no error check.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  // Without its point, 1.25e+01 becomes digits "125" and exponent 1; the point belongs after the
  // first digit, moved right by the exponent.
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars accepts a minus but not a plus: left in place, it would stop the parse and leave
  // exp at 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  const int n = static_cast<int>(digits.size());
  if (exp < -5 || exp > 15) {
    out += digits[0];
    out += '.';
    // A lone digit gets a zero, so 1e+20 becomes 1.0e20.
    out += n > 1 ? std::string_view(digits).substr(1) : "0";
    out += 'e';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, exp);
    out.append(eb, er.ptr);
  } else if (exp >= n - 1) {
    // A whole number: 1200 has digits "12" and exponent 3, so two zeros follow.
    out += digits;
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
    out += ".0";
  } else if (exp >= 0) {
    // The point falls inside the digits: "125" with exponent 1 gives 12.5, and exp < n - 1 leaves
    // at least one digit after it.
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp + 1));
  } else {
    // Below one: 0.0025 has digits "25" and exponent -3, so two zeros come first.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
}

template <typename I>
void write_int(std::string& out, I v) {
  // A 64-bit integer takes at most 20 characters, sign included.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Copies unescaped stretches whole; run marks where the pending one starts. Bytes from 0x80 up
// pass through untouched, so the text must already be valid UTF-8.
void write_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    // With a signed char, bytes from 0x80 up would be negative and be taken for control
    // characters.
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, k - run);
    run = k + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s, run);
  out += '"';
}

// The comma before every element but the first.
void separate(std::string& out, bool& first) {
  if (!first) out += ',';
  first = false;
}

}  // namespace

void write_json_string(std::string& out, std::string_view s) {
  if (platform::is_valid_utf8(s)) {
    write_escaped(out, s);
  } else {
    write_escaped(out, platform::to_valid_utf8(s));
  }
}

void write_f64(std::string& out, double v) { write_float(out, v); }
void write_f32(std::string& out, float v) { write_float(out, v); }
void write_u64(std::string& out, std::uint64_t v) { write_int(out, v); }
void write_i64(std::string& out, std::int64_t v) { write_int(out, v); }
void write_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
void write_null(std::string& out) { out += "null"; }

// Recursion follows the value's depth; parsed values are bounded by the parser's depth limit.
void write_json_value(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  // get_ref throws unless it names the exact stored type, so each case must keep its tag and type
  // paired.
  switch (v.type()) {
    case T::null:
      write_null(out);
      return;
    case T::boolean:
      write_bool(out, v.get_ref<const bool&>());
      return;
    case T::number_integer:
      write_i64(out, v.get_ref<const std::int64_t&>());
      return;
    case T::number_unsigned:
      write_u64(out, v.get_ref<const std::uint64_t&>());
      return;
    case T::number_float:
      write_f64(out, v.get_ref<const double&>());
      return;
    case T::string:
      write_json_string(out, v.get_ref<const std::string&>());
      return;
    case T::array: {
      JsonArrayWriter a(out);
      a.begin();
      for (const auto& item : v) write_json_value(a.item(), item);
      a.end();
      return;
    }
    case T::object: {
      // The object is a std::map<std::string, json>: iteration is in ascending byte order.
      JsonObjectWriter o(out);
      o.begin();
      // The key is written while the arguments are evaluated, hence before the recursive call adds
      // the value.
      for (const auto& [k, item] : v.items()) write_json_value(o.key(k), item);
      o.end();
      return;
    }
    case T::binary:
    case T::discarded:
      write_null(out);
      return;
  }
  // Reached only by a tag outside the enumeration; writing null still leaves a value after a
  // pending key or comma.
  write_null(out);
}

void write_json_tree(std::string& out, const Value& v) {
  using K = Value::Kind;
  switch (v.kind) {
    case K::Bool:
      write_bool(out, v.boolean);
      return;
    case K::Int:
      // Sign and magnitude are kept apart, so the full unsigned 64-bit range can be written.
      if (v.negative) out += '-';
      write_u64(out, v.magnitude);
      return;
    case K::Float:
      // Narrowing back restores the short form: 2.3f held as a double would print as
      // 2.299999952316284.
      if (v.single) {
        write_f32(out, static_cast<float>(v.number));
      } else {
        write_f64(out, v.number);
      }
      return;
    case K::String:
      write_json_string(out, v.text);
      return;
    case K::Array: {
      JsonArrayWriter a(out);
      a.begin();
      for (const Value& item : v.items) write_json_tree(a.item(), item);
      a.end();
      return;
    }
    case K::Object: {
      JsonObjectWriter o(out);
      o.begin();
      for (const Member& m : v.members) write_json_tree(o.key(m.key), m.value);
      o.end();
      return;
    }
    case K::Null:
    case K::DateTime:
      write_null(out);
      return;
  }
  write_null(out);
}

namespace {

// The caller has already placed the cursor, so neither a leading indent nor a final line break is
// written. depth is the level of the closing bracket; children sit one deeper.
void pretty_at(std::string& out, const Value& v, std::size_t depth) {
  using K = Value::Kind;
  const bool array = v.kind == K::Array;
  // Scalars and empty containers have nothing to break over lines and take the compact form.
  if ((!array && v.kind != K::Object) || (array ? v.items.empty() : v.members.empty())) {
    write_json_tree(out, v);
    return;
  }
  out += array ? '[' : '{';
  const std::size_t count = array ? v.items.size() : v.members.size();
  for (std::size_t i = 0; i < count; ++i) {
    out += i == 0 ? "\n" : ",\n";
    out.append(2 * (depth + 1), ' ');
    if (array) {
      pretty_at(out, v.items[i], depth + 1);
    } else {
      write_json_string(out, v.members[i].key);
      out += ": ";
      pretty_at(out, v.members[i].value, depth + 1);
    }
  }
  out += '\n';
  out.append(2 * depth, ' ');
  out += array ? ']' : '}';
}

}  // namespace

void write_json_pretty(std::string& out, const Value& v) { pretty_at(out, v, 0); }

std::string dump_json(const nlohmann::json& v) {
  std::string out;
  write_json_value(out, v);
  return out;
}

void JsonObjectWriter::begin() {
  out_ += '{';
  // Lets one writer serve for a further object after end(), without a stray comma before its first
  // key.
  first_ = true;
}

std::string& JsonObjectWriter::key(std::string_view name) {
  separate(out_, first_);
  write_json_string(out_, name);
  out_ += ':';
  return out_;
}

void JsonObjectWriter::end() { out_ += '}'; }

void JsonArrayWriter::begin() {
  out_ += '[';
  first_ = true;
}

// Adds only the comma; the caller must write the element before asking for the next.
std::string& JsonArrayWriter::item() {
  separate(out_, first_);
  return out_;
}

void JsonArrayWriter::end() { out_ += ']'; }

}  // namespace hub::base
