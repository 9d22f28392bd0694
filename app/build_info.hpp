#pragma once
// What differs between programs built from the same sources: the running version and where
// the updater looks for releases. Each executable links exactly one unit that defines it.
#include <optional>
#include <string>

namespace hub::app {

struct BuildInfo {
  std::string version;
  // The release endpoint and base64 of the minisign public key file.
  std::string release_endpoint;
  std::string update_key;
  // The only CA the updater trusts, when set; otherwise the system store.
  std::optional<std::string> release_ca_pem;
};

const BuildInfo& build_info();

}  // namespace hub::app
