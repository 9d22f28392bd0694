// Whatever config.toml text the strict reader accepts must save and load back to the same
// text; a refused text gives a positioned error that never repeats the input.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/config.hpp"

namespace {

constexpr std::string_view kMarker = "PLANTED-SECRET-9c4e";

void check(std::string_view text) {
  auto first = hub::base::parse_hub_config_toml(text);
  if (!first) {
    if (first.error().what.empty()) std::abort();
    if (first.error().text().find(kMarker) != std::string::npos) std::abort();
    return;
  }
  auto written = hub::base::serialize_hub_config(*first);
  if (!written) std::abort();
  auto second = hub::base::parse_hub_config_toml(*written);
  if (!second) std::abort();
  auto again = hub::base::serialize_hub_config(*second);
  if (!again || *again != *written) std::abort();
}

}  // namespace

// Sealed values use the credential key in the data directory: keep it in a private temp dir.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string dir = (std::filesystem::temp_directory_path() / "hub-toml-fuzz-XXXXXX").string();
  if (!mkdtemp(dir.data())) std::abort();
  setenv("APPDATA", dir.c_str(), 1);
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text);
  // The same input after a planted camera password: no error may quote it.
  check(std::string("[[cratescope_rtsp_secrets]]\ncamera_id = \"c\"\npassword = \"") +
        std::string(kMarker) + "\"\n" + std::string(text));
  return 0;
}
