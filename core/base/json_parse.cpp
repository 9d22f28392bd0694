#include "core/base/json_parse.hpp"

#include <fmt/format.h>

#include <algorithm>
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

// Builds the Value tree: each container being filled, with the key and its position that wait
// for the member's value.
class ValueSink {
 public:
  bool open(bool is_array, Pos pos) {
    Frame& f = stack_.emplace_back();
    f.value.pos = pos;
    f.value.kind = is_array ? Value::Kind::Array : Value::Kind::Object;
    return true;
  }
  std::string& key(Pos pos) {
    Frame& f = stack_.back();
    f.key_pos = pos;
    f.key.clear();
    return f.key;
  }
  // A finished value: attached to the innermost open container, or the root.
  bool add(Value done) {
    if (stack_.empty()) {
      root_ = std::move(done);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.kind == Value::Kind::Array) {
      top.value.items.push_back(std::move(done));
    } else {
      top.value.members.push_back(Member{std::move(top.key), top.key_pos, std::move(done)});
    }
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(v));
  }
  Value take() { return std::move(root_); }

 private:
  struct Frame {
    Value value;
    std::string key;
    Pos key_pos;
  };
  std::vector<Frame> stack_;
  Value root_;
};

// Iterative, so no input can exhaust the stack whatever the depth limit. The sink builds what
// the parser reads; levels the parser does not keep never reach it.
template <typename Sink>
class Parser {
 public:
  Parser(std::string_view in, JsonParseOptions opt, Sink& sink) : in_(in), opt_(opt), sink_(sink) {}

  std::expected<void, JsonParseError> run() {
    if (!parse_all()) return std::unexpected(std::move(error_));
    return {};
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
  // The sink refused a value: it ran out of memory allowed.
  bool refused(bool ok, std::size_t off) { return ok || fail(kJsonMemoryLimit, off); }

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

  bool unkept() const { return open_.size() > kept_; }

  // Alternates between reading a value and closing the containers that end after it.
  bool parse_tree() {
    for (;;) {
      // Read a value, or open a container and go on with its first element.
      if (eof()) return fail_here(kEofValue);
      const std::size_t start_at = i_;
      Pos start = here();
      char c = peek();
      if (c == '[' || c == '{') {
        const bool is_array = c == '[';
        if (!open_container(is_array, start)) return false;
        ++i_;
        skip_ws();
        if (eof()) return fail_here(is_array ? kEofList : kEofObject);
        if (peek() != (is_array ? ']' : '}')) {
          if (!is_array && !parse_key()) return false;
          continue;
        }
        ++i_;
        if (!close_container(start_at)) return false;
      } else {
        Value done;
        if (!parse_scalar(done)) return false;
        done.pos = start;
        if (!unkept() && !refused(sink_.add(std::move(done)), start_at)) return false;
      }

      // Close every container that ends here.
      for (;;) {
        if (open_.empty()) return true;
        const bool is_array = open_.back();
        skip_ws();
        if (eof()) return fail_here(is_array ? kEofList : kEofObject);
        char sep = peek();
        if (sep == ',') {
          ++i_;
          skip_ws();
          if (!eof() && peek() == (is_array ? ']' : '}')) return fail_here("trailing comma");
          if (is_array) break;
          if (eof()) return fail_here(kEofObject);
          if (!parse_key()) return false;
          break;
        }
        if (sep != (is_array ? ']' : '}')) {
          return fail_here(is_array ? "expected `,` or `]`" : "expected `,` or `}`");
        }
        ++i_;
        if (!close_container(i_ - 1)) return false;
      }
    }
  }

  // Levels from the depth limit on either fail or, when asked, are checked but not kept: the
  // outermost of them stands in the tree as an empty container marked too deep. Levels from
  // the build depth on are checked but not kept either: the outermost stands as an empty
  // container holding its text (and the first container in it past the depth limit).
  bool open_container(bool is_array, Pos start) {
    const auto kind = is_array ? Value::Kind::Array : Value::Kind::Object;
    const bool too_deep = open_.size() + 1 >= opt_.depth_limit;
    if (!unkept() && !too_deep && open_.size() < opt_.build_depth) {
      open_.push_back(is_array);
      ++kept_;
      return refused(sink_.open(is_array, start), i_);
    }
    if (too_deep && !opt_.mark_too_deep) return fail_here("recursion limit exceeded");
    if (!unkept()) {
      shell_ = Value{};
      shell_.kind = kind;
      shell_.pos = start;
      shell_.too_deep = too_deep;
      shell_begin_ = i_;
    } else if (too_deep && !shell_.too_deep && shell_.items.empty()) {
      Value& marker = shell_.items.emplace_back();
      marker.kind = kind;
      marker.pos = start;
      marker.too_deep = true;
    }
    open_.push_back(is_array);
    return true;
  }

  // After the closing bracket of the innermost open container, which began at `start_at`.
  bool close_container(std::size_t start_at) {
    open_.pop_back();
    if (open_.size() >= kept_) {
      if (open_.size() > kept_) return true;
      if (!shell_.too_deep) shell_.source = in_.substr(shell_begin_, i_ - shell_begin_);
      return refused(sink_.add(std::move(shell_)), start_at);
    }
    --kept_;
    return refused(sink_.close(), start_at);
  }

  // At a member's key: reads it and the colon, leaving the reader at the value.
  bool parse_key() {
    if (peek() != '"') return fail_here("key must be a string");
    if (!parse_string(unkept() ? nullptr : &sink_.key(here()))) return false;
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
        return parse_string(unkept() ? nullptr : &v.text);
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

  // At the opening quote: decodes the string into *out, or only checks it when out is null.
  bool parse_string(std::string* out) {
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
      if (out != nullptr) out->append(run);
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

  // The character a one-letter escape stands for, or 0 for none.
  static char simple_escape(char c) {
    switch (c) {
      case '"':
      case '\\':
      case '/':
        return c;
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        return 0;
    }
  }

  // After a backslash.
  bool parse_escape(std::string* out) {
    if (eof()) return fail_here(kEofString);
    char c = peek();
    ++i_;
    if (const char simple = simple_escape(c); simple != 0) {
      if (out != nullptr) *out += simple;
      return true;
    }
    if (c != 'u') return fail("invalid escape", i_ - 1);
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
    if (out != nullptr) platform::append_utf8(*out, cp);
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
  Sink& sink_;
  std::vector<bool> open_;  // every open level, outermost first: true for an array
  std::size_t kept_ = 0;    // how many of them, from the outermost, reach the sink
  Value shell_;             // what the outermost level not kept stands as
  std::size_t shell_begin_ = 0;
  JsonParseError error_;
};

// Memory a generic JSON value takes, counted as the value is built: each node as it sits in
// its container (a vector slot that may be doubled, or a map node with its key), the heap
// block of a container or a string, and every text longer than the short-string buffer.
constexpr std::uint64_t kArraySlotCost = 2 * sizeof(nlohmann::json);
constexpr std::uint64_t kMapNodeCost = 64 + sizeof(std::string) + sizeof(nlohmann::json);
constexpr std::uint64_t kHeapBlockCost = 64;

std::uint64_t text_cost(const std::string& s) {
  return s.capacity() > 15 ? s.capacity() + 1 + 16 : 0;
}

// Builds a generic JSON value straight from the text, within a budget.
class GenericSink {
 public:
  explicit GenericSink(JsonBudget& budget) : budget_(budget) {}

  bool open(bool is_array, Pos) {
    if (!budget_.take(kHeapBlockCost + slot_cost())) return false;
    Frame& f = stack_.emplace_back();
    f.value = is_array ? nlohmann::json::array() : nlohmann::json::object();
    return true;
  }
  std::string& key(Pos) {
    Frame& f = stack_.back();
    f.key.clear();
    return f.key;
  }
  bool add(Value done) {
    const bool text = done.kind == Value::Kind::String;
    if (!budget_.take(slot_cost() + (text ? kHeapBlockCost : 0), text ? text_cost(done.text) : 0))
      return false;
    attach(to_nlohmann(std::move(done)));
    return true;
  }
  bool close() {
    nlohmann::json v = std::move(stack_.back().value);
    stack_.pop_back();
    attach(std::move(v));
    return true;
  }
  nlohmann::json take() { return std::move(root_); }

 private:
  struct Frame {
    nlohmann::json value;
    std::string key;
  };

  // What the next value costs where it goes (counted when it is read, open containers at open).
  std::uint64_t slot_cost() const {
    if (stack_.empty()) return sizeof(nlohmann::json);
    const Frame& top = stack_.back();
    return top.value.is_array() ? kArraySlotCost : kMapNodeCost + text_cost(top.key);
  }
  // A repeated key: the later member replaces the earlier one.
  void attach(nlohmann::json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.get_ref<nlohmann::json::array_t&>().push_back(std::move(v));
    } else {
      top.value.get_ref<nlohmann::json::object_t&>().insert_or_assign(std::move(top.key),
                                                                      std::move(v));
    }
  }

  JsonBudget& budget_;
  std::vector<Frame> stack_;
  nlohmann::json root_;
};

}  // namespace

bool JsonBudget::take(std::uint64_t structure, std::uint64_t text) {
  structure_used_ += structure;
  used_ += structure + text;
  if (used_ > total_ || structure_used_ > structure_) return false;
  if (used_ <= granted_) return true;
  // Asked for in steps that double, so a value of many small nodes asks rarely and a small
  // one holds little.
  constexpr std::uint64_t kFirstStep = 16 << 10;
  const std::uint64_t step = std::max({used_ - granted_, granted_, kFirstStep});
  const std::uint64_t more = std::min(step, total_ - granted_);
  if (grow_ && !grow_(more)) return false;
  granted_ += more;
  return true;
}

std::expected<Value, JsonParseError> parse_json(std::string_view text, JsonParseOptions opt) {
  ValueSink sink;
  if (auto r = Parser<ValueSink>(text, opt, sink).run(); !r) return std::unexpected(r.error());
  return sink.take();
}

std::expected<nlohmann::json, JsonParseError> parse_json_generic(std::string_view text,
                                                                 JsonBudget& budget,
                                                                 JsonParseOptions opt) {
  opt.build_depth = std::numeric_limits<std::uint32_t>::max();
  GenericSink sink(budget);
  if (auto r = Parser<GenericSink>(text, opt, sink).run(); !r) return std::unexpected(r.error());
  return sink.take();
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

nlohmann::json to_nlohmann(Value&& v) {
  if (v.kind == Value::Kind::String) return std::move(v.text);
  return to_nlohmann(std::as_const(v));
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
