#include "core/base/toml_value.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/platform/utf8.hpp"

namespace hub::base {
namespace {

using Kind = Value::Kind;

Pos pos_of(const toml::source_region& r) { return {r.begin.line, r.begin.column}; }

Value convert(const toml::node& node) {
  Value v;
  v.pos = pos_of(node.source());
  switch (node.type()) {
    case toml::node_type::table:
      v.kind = Kind::Object;
      for (auto&& [key, child] : *node.as_table()) {
        v.members.push_back(Member{std::string(key.str()), pos_of(key.source()), convert(child)});
      }
      // toml++ keeps keys sorted; the reader reports the first fault in file order.
      std::stable_sort(v.members.begin(), v.members.end(), [](const Member& a, const Member& b) {
        return std::pair(a.key_pos.line, a.key_pos.column) <
               std::pair(b.key_pos.line, b.key_pos.column);
      });
      break;
    case toml::node_type::array:
      v.kind = Kind::Array;
      for (const toml::node& item : *node.as_array()) v.items.push_back(convert(item));
      break;
    case toml::node_type::string:
      v.kind = Kind::String;
      v.text = node.as_string()->get();
      break;
    case toml::node_type::integer: {
      Value i = Value::integer(node.as_integer()->get(), v.pos);
      v = std::move(i);
      break;
    }
    case toml::node_type::floating_point:
      v.kind = Kind::Float;
      v.number = node.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      v.kind = Kind::Bool;
      v.boolean = node.as_boolean()->get();
      break;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      v.kind = Kind::DateTime;
      break;
    case toml::node_type::none:
      break;
  }
  return v;
}

// The parser's fault descriptions quote the input ("saw 'x'", key names, numbers), so only
// their fixed parts are looked at: the construct being parsed and a few known fault classes.
struct Scope {
  std::string_view parser;
  std::string_view ours;
};
constexpr std::array kScopes{
    Scope{"array", "array"},
    Scope{"boolean", "boolean"},
    Scope{"comment", "comment"},
    Scope{"date", "date"},
    Scope{"date-time offset", "date-time offset"},
    Scope{"date-time", "date-time"},
    Scope{"floating-point", "float"},
    Scope{"hexadecimal floating-point", "float"},
    Scope{"inline table", "inline table"},
    Scope{"key", "key"},
    Scope{"key-value pair", "key-value pair"},
    Scope{"literal string", "string"},
    Scope{"root table", "document"},
    Scope{"string", "string"},
    Scope{"table header", "table header"},
    Scope{"time", "time"},
    Scope{"unicode scalar sequence", "escape sequence"},
    Scope{"value", "value"},
    Scope{"binary integer", "integer"},
    Scope{"octal integer", "integer"},
    Scope{"decimal integer", "integer"},
    Scope{"hexadecimal integer", "integer"},
};

struct FaultClass {
  std::string_view marker;
  std::string_view ours;
};
constexpr std::array kFaultClasses{
    FaultClass{"end-of-file", "unexpected end of file"},
    FaultClass{"saw EOF", "unexpected end of file"},
    FaultClass{"control character", "line break or control character"},
    FaultClass{"not representable in 64 bits", "integer out of range"},
    FaultClass{"escape sequence", "unknown escape sequence"},
    FaultClass{"U+10FFFF", "code point out of range"},
    FaultClass{"surrogates", "surrogate code point"},
    FaultClass{"leading zeroes", "leading zero"},
    FaultClass{"underscore", "misplaced underscore"},
    FaultClass{"expected '='", "missing '='"},
    FaultClass{"dangling comma", "trailing comma"},
    FaultClass{"saw comma", "misplaced comma"},
    FaultClass{"exceeds", "too long"},
    FaultClass{"could not determine value type", "unknown value type"},
    FaultClass{"could not be interpreted as a value", "unknown value type"},
    FaultClass{"between", "date or time field out of range"},
};

std::string syntax_fault(std::string_view description) {
  constexpr std::string_view kPrefix = "Error while parsing ";
  if (description.find("utf-8") != std::string_view::npos) {
    return "TOML parse error: invalid UTF-8";
  }
  std::string_view scope;
  std::string_view reason = description;
  if (description.starts_with(kPrefix)) {
    auto rest = description.substr(kPrefix.size());
    auto colon = rest.find(": ");
    if (colon != std::string_view::npos) {
      for (const Scope& s : kScopes) {
        if (s.parser == rest.substr(0, colon)) scope = s.ours;
      }
      reason = rest.substr(colon + 2);
    }
  }
  if (reason.starts_with("cannot redefine existing")) return "TOML parse error: duplicate key";
  std::string text = "TOML parse error: ";
  text += scope.empty() ? std::string("syntax error") : fmt::format("invalid {}", scope);
  for (const FaultClass& f : kFaultClasses) {
    if (reason.find(f.marker) != std::string_view::npos) {
      text += fmt::format(": {}", f.ours);
      break;
    }
  }
  return text;
}

bool is_table_like(const Value& v) {
  if (v.kind == Kind::Object) return true;
  return v.kind == Kind::Array && !v.items.empty() &&
         std::all_of(v.items.begin(), v.items.end(),
                     [](const Value& i) { return i.kind == Kind::Object; });
}

std::string basic_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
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
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{:04X}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

bool is_bare_key(std::string_view k) {
  return !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  std::string text(buf.data(), end);
  // TOML needs a fraction or an exponent to read the number back as a float.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

class Emitter {
 public:
  std::expected<std::string, std::string> run(const Value& root) {
    if (root.kind != Kind::Object) return std::unexpected(std::string("TOML root must be a table"));
    if (!table_body(root, "")) return std::unexpected(error_);
    return std::move(out_);
  }

 private:
  bool fail(const std::string& path, std::string_view what) {
    error_ = fmt::format("`{}` {}", path, what);
    return false;
  }

  std::string key_text(const std::string& k, const std::string& path) {
    if (is_bare_key(k)) return k;
    if (!platform::is_valid_utf8(k)) fail(path, "has a key that is not valid UTF-8");
    return basic_string(k);
  }

  static std::string join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
  }

  bool inline_value(const Value& v, const std::string& path, std::string& out) {
    switch (v.kind) {
      case Kind::Null:
        return fail(path, "is null, which TOML cannot hold");
      case Kind::DateTime:
        return fail(path, "is a date-time, which this writer does not hold");
      case Kind::Bool:
        out += v.boolean ? "true" : "false";
        return true;
      case Kind::Int: {
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (v.magnitude > (v.negative ? kMax + 1 : kMax)) {
          return fail(path, "is outside the TOML integer range");
        }
        if (v.negative && v.magnitude != 0) out += '-';
        out += std::to_string(v.magnitude);
        return true;
      }
      case Kind::Float:
        out += float_text(v.number);
        return true;
      case Kind::String:
        if (!platform::is_valid_utf8(v.text)) return fail(path, "is not valid UTF-8");
        out += basic_string(v.text);
        return true;
      case Kind::Array:
        out += '[';
        for (std::size_t i = 0; i < v.items.size(); ++i) {
          if (i) out += ", ";
          if (!inline_value(v.items[i], path, out)) return false;
        }
        out += ']';
        return true;
      case Kind::Object:
        out += '{';
        for (std::size_t i = 0; i < v.members.size(); ++i) {
          const Member& m = v.members[i];
          out += i ? ", " : " ";
          if (!key_value(m, join(path, m.key), out)) return false;
        }
        out += v.members.empty() ? "}" : " }";
        return true;
    }
    return fail(path, "has an unknown kind");
  }

  bool key_value(const Member& m, const std::string& path, std::string& out) {
    out += key_text(m.key, path);
    if (!error_.empty()) return false;
    out += " = ";
    return inline_value(m.value, path, out);
  }

  void header(const std::string& path, bool array_element) {
    if (!out_.empty()) out_ += '\n';
    out_ += array_element ? "[[" : "[";
    out_ += path;
    out_ += array_element ? "]]\n" : "]\n";
  }

  // `path` is the dotted header form (keys already quoted where needed).
  bool table_body(const Value& table, const std::string& path) {
    for (const Member& m : table.members) {
      if (is_table_like(m.value)) continue;
      if (!key_value(m, join(path, m.key), out_)) return false;
      out_ += '\n';
    }
    for (const Member& m : table.members) {
      if (!is_table_like(m.value)) continue;
      std::string sub = join(path, key_text(m.key, join(path, m.key)));
      if (!error_.empty()) return false;
      if (m.value.kind == Kind::Object) {
        header(sub, false);
        if (!table_body(m.value, sub)) return false;
        continue;
      }
      for (const Value& element : m.value.items) {
        header(sub, true);
        if (!table_body(element, sub)) return false;
      }
    }
    return true;
  }

  std::string out_;
  std::string error_;
};

}  // namespace

std::expected<Value, ReadError> parse_toml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    Value root = convert(table);
    root.pos = {1, 1};
    return root;
  } catch (const toml::parse_error& e) {
    return std::unexpected(ReadError{syntax_fault(e.description()), pos_of(e.source())});
  }
}

std::expected<std::string, std::string> write_toml(const Value& root) {
  return Emitter().run(root);
}

}  // namespace hub::base
