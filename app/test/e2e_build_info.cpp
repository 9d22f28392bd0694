// The build information of the update test programs: a version of their own and the release
// settings from the environment the test gives them.
#include <cstdlib>

#include "app/build_info.hpp"
#include "core/platform/fs.hpp"

namespace hub::app {

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

const BuildInfo& build_info() {
  static const BuildInfo info = [] {
    BuildInfo b{.version = HUB_E2E_VERSION,
                .release_endpoint = env_or_empty("TERNVALE_E2E_RELEASE_URL"),
                .update_key = env_or_empty("TERNVALE_E2E_UPDATE_KEY"),
                .release_ca_pem = std::nullopt};
    if (const auto ca = env_or_empty("TERNVALE_E2E_CA_FILE"); !ca.empty()) {
      b.release_ca_pem = platform::read_file(ca).value_or("");
    }
    return b;
  }();
  return info;
}

}  // namespace hub::app
