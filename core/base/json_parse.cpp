#include "core/base/json_parse.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/platform/utf8.hpp"

namespace hub::base {

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kOutOfRange = "number out of range";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A container being filled; the key and its position wait for the member's value.
struct Frame {
  Value value;
  std::string key;
  Pos key_pos;
};

// Iterative, so no input can exhaust the stack whatever the depth limit.
class Parser {
 public:
  Parser(std::string_view in, JsonParseOptions opt) : in_(in), opt_(opt) {}

  std::expected<Value, JsonParseError> run() {
    if (!parse_all()) return std::unexpected(std::move(error_));
    return std::move(root_);
  }

 private:
  bool eof() const { return i_ >= in_.size(); }
  char peek() const { return in_[i_]; }

  // Column of the byte at off: the characters of its line before it, plus one. The count is
  // carried forward so a long single-line text costs linear time.
  Pos pos_at(std::size_t off) {
    if (off < col_at_ || col_at_ < line_start_) {
      col_at_ = line_start_;
      col_count_ = 0;
    }
    for (; col_at_ < off; ++col_at_) {
      if ((static_cast<unsigned char>(in_[col_at_]) & 0xC0) != 0x80) ++col_count_;
    }
    return Pos{line_, col_count_ + 1};
  }
  Pos here() { return pos_at(i_); }

  bool fail(const char* description, std::size_t off) {
    error_ = JsonParseError{description, pos_at(off)};
    return false;
  }
  bool fail_here(const char* description) { return fail(description, i_); }

  void skip_ws() {
    while (!eof()) {
      char c = peek();
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++i_;
    }
  }

  bool parse_all() {
    skip_ws();
    if (!parse_tree()) return false;
    skip_ws();
    if (!eof()) return fail_here("trailing characters");
    return true;
  }

  // Alternates between reading a value and attaching finished values to their containers.
  bool parse_tree() {
    for (;;) {
      Value done;
      // Read a value, or open a container and go on with its first element.
      if (eof()) return fail_here(kEofValue);
      Pos start = here();
      char c = peek();
      if (c == '[' || c == '{') {
        const bool is_array = c == '[';
        if (!open_container(is_array, start)) return false;
        ++i_;
        skip_ws();
        if (eof()) return fail_here(is_array ? kEofList : kEofObject);
        if (peek() != (is_array ? ']' : '}')) {
          if (!is_array && !parse_key(key_frame())) return false;
          continue;
        }
        ++i_;
        done = close_container();
      } else if (!parse_scalar(done)) {
        return false;
      }
      done.pos = start;

      // Attach to the enclosing containers; close every one that ends here.
      for (;;) {
        if (stack_.empty() && unkept_.empty()) {
          root_ = std::move(done);
          return true;
        }
        const bool is_array = top_is_array();
        attach(std::move(done));
        skip_ws();
        if (eof()) return fail_here(is_array ? kEofList : kEofObject);
        char sep = peek();
        if (sep == ',') {
          ++i_;
          skip_ws();
          if (!eof() && peek() == (is_array ? ']' : '}')) return fail_here("trailing comma");
          if (is_array) break;
          if (eof()) return fail_here(kEofObject);
          if (!parse_key(key_frame())) return false;
          break;
        }
        if (sep != (is_array ? ']' : '}')) {
          return fail_here(is_array ? "expected `,` or `]`" : "expected `,` or `}`");
        }
        ++i_;
        done = close_container();
      }
    }
  }

  // Levels from the depth limit on either fail or, when asked, are checked but not kept: the
  // outermost of them stands in the tree as an empty container marked too deep.
  bool open_container(bool is_array, Pos start) {
    const auto kind = is_array ? Value::Kind::Array : Value::Kind::Object;
    if (unkept_.empty() && stack_.size() + 1 < opt_.depth_limit) {
      Frame& f = stack_.emplace_back();
      f.value.pos = start;
      f.value.kind = kind;
      return true;
    }
    if (!opt_.mark_too_deep) return fail_here("recursion limit exceeded");
    if (unkept_.empty()) {
      marker_ = Value{};
      marker_.kind = kind;
      marker_.pos = start;
      marker_.too_deep = true;
    }
    unkept_.push_back(is_array);
    return true;
  }

  Value close_container() {
    if (unkept_.empty()) {
      Value v = std::move(stack_.back().value);
      stack_.pop_back();
      return v;
    }
    unkept_.pop_back();
    return unkept_.empty() ? std::move(marker_) : Value{};
  }

  bool top_is_array() const {
    return unkept_.empty() ? stack_.back().value.kind == Value::Kind::Array : unkept_.back();
  }

  Frame& key_frame() { return unkept_.empty() ? stack_.back() : unkept_key_; }

  void attach(Value done) {
    if (!unkept_.empty()) return;
    Frame& top = stack_.back();
    if (top.value.kind == Value::Kind::Array) {
      top.value.items.push_back(std::move(done));
    } else {
      top.value.members.push_back(Member{std::move(top.key), top.key_pos, std::move(done)});
    }
  }

  // At a member's key: reads it and the colon, leaving the reader at the value.
  bool parse_key(Frame& f) {
    if (peek() != '"') return fail_here("key must be a string");
    f.key_pos = here();
    f.key.clear();
    if (!parse_string(f.key)) return false;
    skip_ws();
    if (eof()) return fail_here(kEofObject);
    if (peek() != ':') return fail_here("expected `:`");
    ++i_;
    skip_ws();
    return true;
  }

  bool parse_scalar(Value& v) {
    char c = peek();
    switch (c) {
      case 'n':
        v.kind = Value::Kind::Null;
        return parse_literal("null");
      case 't':
        v.kind = Value::Kind::Bool;
        v.boolean = true;
        return parse_literal("true");
      case 'f':
        v.kind = Value::Kind::Bool;
        return parse_literal("false");
      case '"':
        v.kind = Value::Kind::String;
        return parse_string(v.text);
      default:
        if (c == '-' || is_digit(c)) return parse_number(v);
        return fail_here("expected value");
    }
  }

  bool parse_literal(std::string_view word) {
    for (char w : word) {
      if (eof()) return fail_here(kEofValue);
      if (peek() != w) return fail_here("expected ident");
      ++i_;
    }
    return true;
  }

  // Digits after a '.', 'e', 'e+' or 'e-': at least one is required.
  bool parse_digits() {
    if (eof()) return fail_here(kEofValue);
    if (!is_digit(peek())) return fail_here("invalid number");
    while (!eof() && is_digit(peek())) ++i_;
    return true;
  }

  bool parse_number(Value& v) {
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    if (negative) ++i_;
    if (eof()) return fail_here(kEofValue);
    if (!is_digit(peek())) return fail_here("invalid number");
    const std::size_t int_start = i_;
    if (peek() == '0') {
      ++i_;
      if (!eof() && is_digit(peek())) return fail_here("invalid number");
    } else {
      while (!eof() && is_digit(peek())) ++i_;
    }
    const std::size_t int_end = i_;
    std::size_t frac_start = i_, frac_end = i_;
    bool is_float = false;
    if (!eof() && peek() == '.') {
      ++i_;
      frac_start = i_;
      if (!parse_digits()) return false;
      frac_end = i_;
      is_float = true;
    }
    std::size_t exp_start = i_;
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      exp_start = i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (!parse_digits()) return false;
      is_float = true;
    }
    if (!is_float) {
      std::uint64_t m = 0;
      auto r = std::from_chars(in_.data() + int_start, in_.data() + int_end, m);
      if (r.ec != std::errc{}) return fail(kOutOfRange, start);
      v.kind = Value::Kind::Int;
      v.negative = negative;
      v.magnitude = m;
      return true;
    }
    double d = 0;
    const char* end = in_.data() + i_;
    auto r = std::from_chars(in_.data() + start, end, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (leading_exponent(int_start, int_end, frac_start, frac_end, exp_start) >= 0) {
        return fail(kOutOfRange, start);
      }
      d = negative ? -0.0 : 0.0;  // underflow reads as zero
    } else if (r.ec != std::errc{} || r.ptr != end) {
      return fail("invalid number", start);
    }
    v.kind = Value::Kind::Float;
    v.number = d;
    return true;
  }

  // The decimal exponent of the first non-zero digit of a valid float token. Used only when
  // the value is out of range, to tell overflow (>= 0) from underflow.
  std::int64_t leading_exponent(std::size_t int_start, std::size_t int_end, std::size_t frac_start,
                                std::size_t frac_end, std::size_t exp_start) const {
    std::int64_t exp = 0;
    if (exp_start < i_) {
      std::size_t k = exp_start;
      bool neg = in_[k] == '-';
      if (in_[k] == '-' || in_[k] == '+') ++k;
      for (; k < i_; ++k) {
        if (exp < 1'000'000'000'000) exp = exp * 10 + (in_[k] - '0');
      }
      if (neg) exp = -exp;
    }
    if (in_[int_start] != '0') return static_cast<std::int64_t>(int_end - int_start) - 1 + exp;
    for (std::size_t k = frac_start; k < frac_end; ++k) {
      if (in_[k] != '0') return exp - static_cast<std::int64_t>(k - frac_start) - 1;
    }
    return std::numeric_limits<std::int64_t>::min();  // zero: never out of range
  }

  // At the opening quote: decodes the string into out.
  bool parse_string(std::string& out) {
    ++i_;
    for (;;) {
      const std::size_t run_start = i_;
      while (!eof()) {
        unsigned char c = static_cast<unsigned char>(peek());
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      std::string_view run = in_.substr(run_start, i_ - run_start);
      std::size_t valid = platform::valid_utf8_prefix(run);
      if (valid < run.size()) return fail("invalid unicode code point", run_start + valid);
      out.append(run);
      if (eof()) return fail_here(kEofString);
      char c = peek();
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\')
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      ++i_;
      if (!parse_escape(out)) return false;
    }
  }

  // After a backslash.
  bool parse_escape(std::string& out) {
    if (eof()) return fail_here(kEofString);
    char c = peek();
    ++i_;
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return fail("invalid escape", i_ - 1);
    }
    std::uint32_t cp = 0;
    if (!parse_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return fail("lone trailing surrogate in hex escape", i_ - 6);
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const std::size_t high_at = i_ - 6;
      if (in_.size() - i_ < 2) {
        if (eof() || peek() == '\\') return fail(kEofString, in_.size());
        return fail("lone leading surrogate in hex escape", high_at);
      }
      if (in_[i_] != '\\' || in_[i_ + 1] != 'u') {
        return fail("lone leading surrogate in hex escape", high_at);
      }
      i_ += 2;
      std::uint32_t low = 0;
      if (!parse_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        return fail("lone leading surrogate in hex escape", high_at);
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    platform::append_utf8(out, cp);
    return true;
  }

  bool parse_hex4(std::uint32_t& cp) {
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail_here(kEofString);
      int h = hex_digit(peek());
      if (h < 0) return fail_here("invalid escape");
      cp = cp * 16 + static_cast<std::uint32_t>(h);
      ++i_;
    }
    return true;
  }

  std::string_view in_;
  JsonParseOptions opt_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t col_at_ = 0;
  std::uint32_t col_count_ = 0;
  std::vector<Frame> stack_;
  std::vector<bool> unkept_;  // the levels not kept: true for an array
  Value marker_;
  Frame unkept_key_;
  Value root_;
  JsonParseError error_;
};

}  // namespace

std::expected<Value, JsonParseError> parse_json(std::string_view text, JsonParseOptions opt) {
  return Parser(text, opt).run();
}

nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return v.boolean;
    case Value::Kind::Int:
      if (!v.negative || v.magnitude == 0) return v.magnitude;
      if (v.magnitude <= std::uint64_t{1} << 63) {
        return static_cast<std::int64_t>(0 - v.magnitude);
      }
      return -static_cast<double>(v.magnitude);
    case Value::Kind::Float:
      return v.number;
    case Value::Kind::String:
      return v.text;
    case Value::Kind::DateTime:
      return v.text;  // TOML only; keep its text
    case Value::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Value& item : v.items) out.push_back(to_nlohmann(item));
      return out;
    }
    case Value::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const Member& m : v.members) out[m.key] = to_nlohmann(m.value);
      return out;
    }
  }
  return nullptr;
}

Value from_nlohmann(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  Value out;
  switch (v.type()) {
    case T::boolean:
      out.kind = Value::Kind::Bool;
      out.boolean = v.get_ref<const bool&>();
      return out;
    case T::number_integer:
      return Value::integer(v.get_ref<const std::int64_t&>());
    case T::number_unsigned:
      return Value::unsigned_integer(v.get_ref<const std::uint64_t&>());
    case T::number_float:
      out.kind = Value::Kind::Float;
      out.number = v.get_ref<const double&>();
      return out;
    case T::string:
      return Value::string(v.get_ref<const std::string&>());
    case T::array:
      out.kind = Value::Kind::Array;
      out.items.reserve(v.size());
      for (const auto& item : v) out.items.push_back(from_nlohmann(item));
      return out;
    case T::object:
      out.kind = Value::Kind::Object;
      out.members.reserve(v.size());
      for (const auto& [key, item] : v.items()) {
        out.members.push_back(Member{key, {}, from_nlohmann(item)});
      }
      return out;
    case T::null:
    case T::binary:
    case T::discarded:
      return out;
  }
  return out;
}

}  // namespace hub::base
