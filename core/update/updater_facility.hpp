#pragma once
// The updater facility: what the hub asks of the platform to check for, download and install a
// release. The Linux facility reads the manifest over the hub's HTTP client, verifies bundles
// with the build-time key and installs beside the running version.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/http.hpp"
#include "core/update/bundle_download.hpp"
#include "core/update/install.hpp"
#include "core/update/release.hpp"

namespace hub::update {

inline constexpr std::string_view kManifestPath = "downloads/kelvra-hub/latest.json";

class UpdaterFacility {
 public:
  virtual ~UpdaterFacility() = default;
  // A newer release, none when the manifest's is not newer (or there is no content).
  virtual boost::asio::awaitable<std::expected<std::optional<Release>, std::string>> check() = 0;
  // The verified bundle; `on_piece` sees every piece as it arrives.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> download(
      Release release, PieceHandler on_piece) = 0;
  // On success the caller restarts the hub (exit 0); the helper starts the new version.
  virtual boost::asio::awaitable<std::expected<void, std::string>> install(Release release,
                                                                           std::string bundle) = 0;
  // The manifest text for the rollback cache; none on any failure.
  virtual boost::asio::awaitable<std::optional<std::string>> fetch_manifest() = 0;
  // The previous release's bundle into the rollback cache, from what update-state.json names.
  virtual boost::asio::awaitable<std::expected<std::filesystem::path, std::string>>
  download_previous_installer();
  // Under update_state_lock: the rollback to the cached bundle with the state as it is now. On
  // success the caller ends the process (exit 0); the helper starts the previous version.
  virtual boost::asio::awaitable<std::expected<void, std::string>> start_rollback();
};

struct LinuxUpdaterConfig {
  // The release endpoint fixed at build time; the manifest lies at kManifestPath under it.
  std::string endpoint;
  // Base64 of the minisign public key file.
  std::string public_key;
  std::string running_version;
  std::filesystem::path exe;  // the running program
  std::filesystem::path data_dir;
  long hub_pid = 0;
  DownloadLimits limits{};
  UnpackLimits unpack{};
};

// The endpoint joined with kManifestPath.
std::string manifest_address(std::string_view endpoint);

// Fails, saying why, when the endpoint or the key is missing or unusable.
std::expected<std::shared_ptr<UpdaterFacility>, std::string> make_linux_updater(
    LinuxUpdaterConfig config, platform::http::Client client, boost::asio::thread_pool& pool);

}  // namespace hub::update
