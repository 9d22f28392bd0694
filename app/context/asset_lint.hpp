#pragma once
// What the page's HTML may not hold under its policy: inline scripts, style elements and
// inline event-handler attributes (they would never run, or need hashes the page has none of).
#include <optional>
#include <string>
#include <string_view>

namespace hub::context {

// The first fault as "line N: ...", or none.
std::optional<std::string> lint_page_html(std::string_view html);

// The brand record's script: window.__HUB_BRAND__ = {...}; from the brand definition (JSON).
std::optional<std::string> brand_script(std::string_view brand_json);

}  // namespace hub::context
