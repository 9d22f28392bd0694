// A reply's Content-Type names any charset it likes: whatever it names and whatever the body
// holds, the text is valid UTF-8. Input: the Content-Type value, a line feed, the body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/platform/http_text.hpp"
#include "core/platform/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view type = input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? "" : input.substr(nl + 1);
  const hub::platform::http::Headers headers{{"Content-Type", std::string(type)}};
  if (!hub::platform::is_valid_utf8(hub::platform::http::reply_body_text(headers, body))) {
    std::abort();
  }
  return 0;
}
