/*
 * Checks page HTML as plain text, without building a tree, and turns a brand definition into a
 * script. The HTML check searches a lower-cased copy that keeps the original's length, so an
 * offset found in the copy also gives the line in the original. It goes from one '<' to the next,
 * steps over comments and returns at the first fault. The brand script is a separate job that
 * shares no state with it.
 */
#include "app/context/asset_lint.hpp"

#include <cctype>
#include <nlohmann/json.hpp>

namespace hub::context {
namespace {

// The cast to unsigned char matters: tolower is undefined for the negative values that UTF-8 bytes
// have where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::size_t line_of(std::string_view text, std::size_t at) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) line += text[i] == '\n';
  return line;
}

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':';
}

}  // namespace

std::optional<std::string> lint_page_html(std::string_view html) {
  const std::string text = lower(html);
  std::size_t at = 0;
  while ((at = text.find('<', at)) != std::string::npos) {
    if (text.compare(at, 4, "<!--") == 0) {
      // Leaves `at` on the "-->", which holds no '<', so the next search goes on behind the
      // comment. A comment that is never closed ends the scan without a fault.
      at = text.find("-->", at);
      if (at == std::string::npos) break;
      continue;
    }
    const std::size_t end = text.find('>', at);
    if (end == std::string::npos) break;
    const std::string_view tag(text.data() + at + 1, end - at - 1);
    std::size_t n = 0;
    while (n < tag.size() && is_name_char(tag[n])) ++n;
    // Empty for a closing tag, since '/' is no name character; "</script>" therefore matches
    // neither test below.
    const std::string_view name = tag.substr(0, n);
    const auto fault = [&](const std::string& what) {
      return "line " + std::to_string(line_of(html, at)) + ": " + what;
    };
    if (name == "style") return fault("inline <style> element");
    if (name == "script" && tag.find("src=") == std::string_view::npos) {
      return fault("inline <script> element");
    }
    // Attribute names: a name after white space, followed by '=' (quotes skipped).
    char quote = 0;
    for (std::size_t i = n; i < tag.size(); ++i) {
      const char c = tag[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
        continue;
      }
      // At the tag's last character i + 1 equals the size, which compare still accepts. An
      // attribute such as data-onload does not match, because "on" must follow the white space
      // directly.
      if (std::isspace(static_cast<unsigned char>(c)) && tag.compare(i + 1, 2, "on") == 0) {
        std::size_t j = i + 1;
        while (j < tag.size() && is_name_char(tag[j])) ++j;
        const std::size_t name_end = j;
        while (j < tag.size() && std::isspace(static_cast<unsigned char>(tag[j]))) ++j;
        // White space before the '=' is allowed, so "onload = 'go()'" is a fault; a bare word
        // beginning with "on" is not.
        if (j < tag.size() && tag[j] == '=') {
          return fault("inline event handler " + std::string(tag.substr(i + 1, name_end - i - 1)));
        }
      }
    }
    at = end;
  }
  return std::nullopt;
}

std::optional<std::string> brand_script(std::string_view brand_json) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends in
  // the same empty result.
  auto j = nlohmann::json::parse(brand_json, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // The ordered type keeps the keys in the order of the list below, and keys outside the list are
  // dropped.
  nlohmann::ordered_json record;
  for (const char* key : {"id", "name", "short", "accent", "accentDark"}) {
    if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
    record[key] = j[key];
  }
  return "// Generated from the brand's definition at build time; not edited by hand.\n"
         "window.__HUB_BRAND__ = " +
         record.dump(2, ' ', true) + ";\n";
}

}  // namespace hub::context
