// The strict decoder accepts only canonical text, so whatever it accepts must encode back to
// exactly the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/platform/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = hub::platform::base64_decode_strict(text);
  if (decoded && hub::platform::base64_encode(*decoded) != text) std::abort();
  if (!decoded && decoded.error().empty()) std::abort();
  return 0;
}
