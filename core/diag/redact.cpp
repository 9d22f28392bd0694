#include "core/diag/redact.hpp"

#include <unicode/uchar.h>

#include <array>
#include <cstddef>

#include "core/base/json_util.hpp"
#include "core/platform/utf8.hpp"

namespace hub::diag {
namespace {

using Text = std::u32string;
using View = std::u32string_view;

Text decode(std::string_view text) {
  const std::string valid = platform::to_valid_utf8(text);
  Text out;
  out.reserve(valid.size());
  const auto* p = reinterpret_cast<const unsigned char*>(valid.data());
  const auto* end = p + valid.size();
  while (p < end) {
    char32_t c = *p;
    int more = 0;
    if (c >= 0xF0) {
      c &= 0x07;
      more = 3;
    } else if (c >= 0xE0) {
      c &= 0x0F;
      more = 2;
    } else if (c >= 0xC0) {
      c &= 0x1F;
      more = 1;
    }
    ++p;
    for (int i = 0; i < more && p < end; ++i, ++p) c = (c << 6) | (*p & 0x3F);
    out.push_back(c);
  }
  return out;
}

std::string encode(View text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) platform::append_utf8(out, c);
  return out;
}

bool is_space(char32_t c) { return base::is_white_space(c); }
bool is_quote(char32_t c) { return c == U'"' || c == U'\''; }
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
char32_t ascii_lower(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 32 : c; }

bool is_word_char(char32_t c) {
  if (c == U'_' || c == U'-') return true;
  if (c < 0x80) return is_ascii_letter(c) || (c >= U'0' && c <= U'9');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

template <typename Stop>
std::size_t run_until(View t, std::size_t i, Stop stop) {
  while (i < t.size() && !stop(t[i])) ++i;
  return i;
}

constexpr std::u32string_view kRedactedQuery = U"?[redacted]";

// Pass 1: the query of an http(s) address.
Text mask_url_queries(View t) {
  Text out;
  std::size_t i = 0;
  while (i < t.size()) {
    const View rest = t.substr(i);
    if (!rest.starts_with(U"http://") && !rest.starts_with(U"https://")) {
      out.push_back(t[i++]);
      continue;
    }
    const std::size_t end = run_until(
        t, i, [](char32_t c) { return is_space(c) || is_quote(c) || c == U'<' || c == U'>'; });
    const View address = t.substr(i, end - i);
    const std::size_t q = address.find(U'?');
    if (q == View::npos) {
      out += address;
    } else {
      out += address.substr(0, q);
      out += kRedactedQuery;
    }
    i = end;
  }
  return out;
}

// Pass 2: a "?" after a slash of the same blank-free stretch.
Text mask_path_queries(View t) {
  Text out;
  bool slash = false;
  std::size_t i = 0;
  while (i < t.size()) {
    const char32_t c = t[i];
    if (is_space(c)) {
      slash = false;
    } else if (c == U'/') {
      slash = true;
    } else if (c == U'?' && slash) {
      out += kRedactedQuery;
      i = run_until(t, i + 1, [](char32_t d) { return is_space(d) || is_quote(d); });
      slash = false;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

bool is_separator(char32_t c) { return c == U'/' || c == U'\\'; }

bool starts_path(View t, std::size_t i) {
  const auto at = [&](std::size_t k) { return k < t.size() ? t[k] : U'\0'; };
  if (is_ascii_letter(t[i]) && at(i + 1) == U':') {
    const char32_t s = at(i + 2);
    return s == U'\\' || (s == U'/' && at(i + 3) != U'/');
  }
  if (t[i] != U'/' || at(i + 1) == U'/') return false;
  if (i == 0) return true;
  constexpr std::u32string_view kBefore = U"\t \"'(:=";
  return kBefore.find(t[i - 1]) != View::npos;
}

// Pass 3: an absolute path keeps only its last component.
Text shorten_paths(View t) {
  Text out;
  std::size_t i = 0;
  while (i < t.size()) {
    if (!starts_path(t, i)) {
      out.push_back(t[i++]);
      continue;
    }
    const std::size_t end = run_until(t, i, [](char32_t c) {
      return is_space(c) || is_quote(c) || c == U',' || c == U'<' || c == U'>';
    });
    const View path = t.substr(i, end - i);
    std::size_t separators = 0;
    std::size_t last = 0;
    for (std::size_t k = 0; k < path.size(); ++k) {
      if (is_separator(path[k])) {
        ++separators;
        last = k;
      }
    }
    if (separators < 2) {
      out.push_back(t[i++]);
      continue;
    }
    out += path.substr(last + 1);
    i = end;
  }
  return out;
}

bool matches_ascii_nocase(View t, std::size_t i, std::u32string_view lower) {
  if (t.size() - i < lower.size()) return false;
  for (std::size_t k = 0; k < lower.size(); ++k) {
    if (ascii_lower(t[i + k]) != lower[k]) return false;
  }
  return true;
}

// Pass 4: "bearer " and the token after it.
Text mask_bearer_tokens(View t) {
  Text out;
  std::size_t i = 0;
  while (i < t.size()) {
    if (!matches_ascii_nocase(t, i, U"bearer ")) {
      out.push_back(t[i++]);
      continue;
    }
    out += U"Bearer ***";
    i = run_until(t, i + 7, [](char32_t c) {
      return c == U'\t' || c == U' ' || is_quote(c) || c == U',' || c == U';';
    });
  }
  return out;
}

constexpr std::array<std::u32string_view, 11> kSensitiveKeys = {
    U"token",  U"pairing", U"code",    U"secret", U"password", U"passwd",
    U"apikey", U"api_key", U"api-key", U"auth",   U"key",
};

bool is_sensitive_key(View word) {
  Text lower(word);
  for (char32_t& c : lower) c = ascii_lower(c);
  const View w = lower;
  for (std::u32string_view key : kSensitiveKeys) {
    if (w == key) return true;
    if (w.size() > key.size() && w.ends_with(key)) {
      const char32_t before = w[w.size() - key.size() - 1];
      if (before == U'_' || before == U'-') return true;
    }
  }
  return false;
}

// Where the separator after a key is: blanks, at most one quote, blanks, then "=" or ":".
std::size_t separator_after(View t, std::size_t i) {
  const auto blanks = [&](std::size_t k) {
    return run_until(t, k, [](char32_t c) { return c != U' '; });
  };
  i = blanks(i);
  if (i < t.size() && is_quote(t[i])) i = blanks(i + 1);
  if (i < t.size() && (t[i] == U'=' || t[i] == U':')) return i;
  return View::npos;
}

// Pass 5: the value after a sensitive key and its "=" or ":".
Text mask_sensitive_values(View t) {
  Text out;
  std::size_t i = 0;
  while (i < t.size()) {
    if (!is_word_char(t[i])) {
      out.push_back(t[i++]);
      continue;
    }
    const std::size_t end = run_until(t, i, [](char32_t c) { return !is_word_char(c); });
    out += t.substr(i, end - i);
    const std::size_t sep =
        is_sensitive_key(t.substr(i, end - i)) ? separator_after(t, end) : View::npos;
    if (sep == View::npos) {
      i = end;
      continue;
    }
    out += t.substr(end, sep + 1 - end);
    std::size_t v = run_until(t, sep + 1, [](char32_t c) { return c != U' '; });
    out.append(v - sep - 1, U' ');
    out += U"***";
    if (v < t.size() && is_quote(t[v])) {
      const std::size_t close = t.find(t[v], v + 1);
      i = close == View::npos ? t.size() : close + 1;
    } else {
      constexpr std::u32string_view kValueEnd = U"\t\n \"&'),;}";
      i = run_until(t, v, [&](char32_t c) { return kValueEnd.find(c) != View::npos; });
    }
  }
  return out;
}

// Pass 6: exactly six ASCII digits in a row.
Text mask_six_digit_runs(View t) {
  Text out;
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] < U'0' || t[i] > U'9') {
      out.push_back(t[i++]);
      continue;
    }
    const std::size_t end = run_until(t, i, [](char32_t c) { return c < U'0' || c > U'9'; });
    if (end - i == 6) {
      out += U"***";
    } else {
      out += t.substr(i, end - i);
    }
    i = end;
  }
  return out;
}

}  // namespace

std::string redact_diag_message(std::string_view text) {
  Text t = decode(text);
  t = mask_url_queries(t);
  t = mask_path_queries(t);
  t = shorten_paths(t);
  t = mask_bearer_tokens(t);
  t = mask_sensitive_values(t);
  t = mask_six_digit_runs(t);
  return encode(t);
}

}  // namespace hub::diag
