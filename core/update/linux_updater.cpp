/*
 * Offers checking, downloading, installing and rolling back as coroutines, with the blocking work
 * done on a thread pool. check and fetch_manifest share one manifest request and differ in how
 * they treat the status. The other operations pack what they need into a job, hand it to the pool
 * and wait for its result without blocking the caller's thread. make_linux_updater tests the
 * endpoint and key before it builds the updater, so a bad setting is reported there and not at the
 * first check.
 */
#include <fmt/format.h>

#include "core/rt/blocking.hpp"
#include "core/update/minisign.hpp"
#include "core/update/rollback.hpp"
#include "core/update/updater_facility.hpp"

namespace hub::update {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

// Bounds the manifest request alone; bundle downloads follow the limits in the configuration.
constexpr std::chrono::seconds kManifestTimeLimit{15};

class LinuxUpdater final : public UpdaterFacility {
 public:
  // Members are initialised in the order of their declaration, so config_ is ready when
  // manifest_url_ reads the endpoint from it. The body copies from the members because the
  // parameters have been moved from by then.
  LinuxUpdater(LinuxUpdaterConfig config, http::Client client, asio::thread_pool& pool)
      : config_(std::move(config)),
        manifest_url_(manifest_address(config_.endpoint)),
        client_(std::move(client)),
        pool_(pool) {
    rollback_.running_version = config_.running_version;
    rollback_.public_key = config_.public_key;
    rollback_.exe = config_.exe;
    rollback_.hub_pid = config_.hub_pid;
    rollback_.client = client_;
    rollback_.limits = config_.limits;
    rollback_.unpack = config_.unpack;
  }

  asio::awaitable<std::expected<std::optional<Release>, std::string>> check() override {
    auto reply = co_await get_manifest();
    if (!reply) co_return std::unexpected(reply.error().text);
    // Status 204 means there is no release to offer: a success with an empty optional, which
    // callers must tell apart from an error.
    if (reply->status == 204) co_return std::optional<Release>{};
    if (reply->status != 200) {
      co_return std::unexpected(fmt::format("HTTP status {}", reply->status));
    }
    co_return release_from_manifest(reply->body, config_.running_version);
  }

  asio::awaitable<std::expected<std::string, std::string>> download(
      Release release, PieceHandler on_piece) override {
    // The piece handler runs on the pool thread of the transfer.
    auto job = [client = client_, key = config_.public_key, limits = config_.limits,
                release = std::move(release), on_piece = std::move(on_piece)] {
      return download_verified(client, release.url, release.signature, key, limits, on_piece);
    };
    auto got = co_await rt::spawn_blocking(pool_, std::move(job));
    co_return got;
  }

  asio::awaitable<std::expected<void, std::string>> install(Release release,
                                                            std::string bundle) override {
    // The layout is looked up inside the job because that reads the file system, and at each
    // install, so it reflects where "current" points at that time.
    auto job = [config = config_, version = release.version,
                bundle = std::move(bundle)]() -> std::expected<void, std::string> {
      auto layout = find_install_layout(config.exe);
      if (!layout) return std::unexpected(layout.error());
      const InstallPaths paths{.data_dir = config.data_dir, .limits = config.unpack};
      return install_beside(*layout, bundle, version, paths, config.hub_pid);
    };
    auto done = co_await rt::spawn_blocking(pool_, std::move(job));
    co_return done;
  }

  asio::awaitable<std::optional<std::string>> fetch_manifest() override {
    auto reply = co_await get_manifest();
    // Any status: an error page simply does not parse, while a manifest served with an error
    // status still names the previous release.
    if (!reply) co_return std::nullopt;
    co_return std::move(reply->body);
  }

  asio::awaitable<std::expected<std::filesystem::path, std::string>> download_previous_installer()
      override {
    // Without `update::` the name would find this member function instead of the free function.
    auto job = [env = rollback_] { return update::download_previous_installer(env); };
    auto got = co_await rt::spawn_blocking(pool_, std::move(job));
    co_return got;
  }

  asio::awaitable<std::expected<void, std::string>> start_rollback() override {
    auto job = [env = rollback_]() -> std::expected<void, std::string> {
      // Held from loading the state until the script start returns, so another holder of the lock
      // cannot change the state in between. Waiting for it happens on a pool thread and does not
      // stall the coroutine's own.
      std::lock_guard lock(update_state_lock());
      UpdateState state = load_update_state();
      return start_rollback_script(state, rollback_installer_path(), env);
    };
    auto done = co_await rt::spawn_blocking(pool_, std::move(job));
    co_return done;
  }

 private:
  // Passes the reply on without judging its status, since its two callers disagree on which ones
  // are usable.
  asio::awaitable<http::Result> get_manifest() {
    http::Request request;
    request.url = manifest_url_;
    request.time_limit = kManifestTimeLimit;
    request.max_redirects = kReleaseRedirects;
    auto reply = co_await client_.send(std::move(request), pool_);
    co_return reply;
  }

  LinuxUpdaterConfig config_;
  RollbackEnv rollback_;
  std::string manifest_url_;
  http::Client client_;
  // A reference, so the pool must outlive the updater and its running operations.
  asio::thread_pool& pool_;
};

}  // namespace

// Default for a facility that does not override it: the caller gets an error to show instead of a
// missing operation.
asio::awaitable<std::expected<std::filesystem::path, std::string>>
UpdaterFacility::download_previous_installer() {
  co_return std::unexpected(std::string("还没有上一版本的信息（先检查一次更新再试）"));
}

// Also a default that fails; LinuxUpdater overrides both.
asio::awaitable<std::expected<void, std::string>> UpdaterFacility::start_rollback() {
  co_return std::unexpected(std::string("找不到当前程序位置: this facility installs nothing"));
}

// Adds a slash where one is missing, so "host/releases" and "host/releases/" give the same
// address. An empty endpoint gets none and yields the bare manifest path.
std::string manifest_address(std::string_view endpoint) {
  std::string url(endpoint);
  if (!url.empty() && url.back() != '/') url += '/';
  return url + std::string(kManifestPath);
}

std::expected<std::shared_ptr<UpdaterFacility>, std::string> make_linux_updater(
    LinuxUpdaterConfig config, http::Client client, asio::thread_pool& pool) {
  if (config.endpoint.empty()) return std::unexpected("no release endpoint was built in");
  if (!config.endpoint.starts_with("https://") && !config.endpoint.starts_with("http://")) {
    return std::unexpected("the release endpoint is not an http(s) address");
  }
  if (config.public_key.empty()) return std::unexpected("no update key was built in");
  // Parsed here just to test it; download_verified parses the text again for each download.
  if (auto key = parse_minisign_key(config.public_key); !key) {
    return std::unexpected("the update key is unusable: " + key.error());
  }
  return std::make_shared<LinuxUpdater>(std::move(config), std::move(client), pool);
}

}  // namespace hub::update
