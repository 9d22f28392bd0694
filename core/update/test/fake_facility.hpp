/*
 * Replaces the network and the installer in tests: each coroutine answers at once from a public
 * field, and the calls leave counters and records behind. A test fills the answer fields before
 * the updater runs and reads the records later. Events and installed bundles sit behind mutexes
 * and the counters are atomic, so they can be read while another thread works; the answer fields
 * and hooks have no lock of their own.
 */
#pragma once
// The updater facility and event sink as the flow and command tests drive them: scripted
// answers, and a record of what was downloaded and installed.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/update/updater_facility.hpp"
#include "core/update/updater_service.hpp"

namespace hub::update::test {

namespace asio = boost::asio;

class FakeEvents final : public UpdateEvents {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    sent_.emplace_back(std::string(event), payload);
  }
  // Gives back copies in the order they were emitted, so the caller holds a stable snapshot while
  // more events arrive.
  std::vector<nlohmann::json> of(std::string_view event) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : sent_) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> sent_;
};

class FakeFacility final : public UpdaterFacility {
 public:
  // By default the check succeeds and finds nothing: the expected holds a value, the optional
  // inside it is empty.
  std::expected<std::optional<Release>, std::string> check_answer = std::optional<Release>{};
  std::expected<std::string, std::string> bundle = std::string("bundle-bytes");
  // Sizes reported as progress, each with the sum as total: (400, 1000), then (600, 1000). They
  // are independent of the length of `bundle`.
  std::vector<std::size_t> pieces{400, 600};
  std::expected<void, std::string> install_answer{};
  std::optional<std::string> manifest;
  std::expected<std::filesystem::path, std::string> previous_answer =
      std::unexpected(std::string("还没有上一版本的信息（先检查一次更新再试）"));
  std::expected<void, std::string> rollback_answer{};
  // Runs once, in the middle of the next download.
  std::function<void()> during_download;
  // Runs once, while the next installation is under way.
  std::function<void()> during_install;
  std::atomic<int> previous_downloads{0};
  std::atomic<int> rollbacks{0};

  std::atomic<int> downloads{0};
  mutable std::mutex mu;
  std::vector<std::string> installed;  // "version:bundle"

  asio::awaitable<std::expected<std::optional<Release>, std::string>> check() override {
    co_return check_answer;
  }
  asio::awaitable<std::expected<std::string, std::string>> download(
      Release, PieceHandler on_piece) override {
    ++downloads;
    std::uint64_t total = 0;
    for (std::size_t p : pieces) total += p;
    for (std::size_t p : pieces) on_piece(p, total);
    // The field is emptied before the hook runs, which makes it run once and lets it set a hook
    // for the following download. `bundle` is read only afterwards, so a hook can still change the
    // answer.
    if (auto hook = std::exchange(during_download, nullptr)) hook();
    co_return bundle;
  }
  asio::awaitable<std::expected<void, std::string>> install(Release release,
                                                            std::string got) override {
    {
      // The lock ends with this block, before the hook runs: a hook that calls installs() takes
      // the same non-recursive mutex.
      std::lock_guard lock(mu);
      installed.push_back(release.version + ":" + got);
    }
    if (auto hook = std::exchange(during_install, nullptr)) hook();
    co_return install_answer;
  }
  asio::awaitable<std::optional<std::string>> fetch_manifest() override { co_return manifest; }
  asio::awaitable<std::expected<std::filesystem::path, std::string>> download_previous_installer()
      override {
    ++previous_downloads;
    co_return previous_answer;
  }
  asio::awaitable<std::expected<void, std::string>> start_rollback() override {
    ++rollbacks;
    co_return rollback_answer;
  }
  std::vector<std::string> installs() const {
    std::lock_guard lock(mu);
    return installed;
  }
};

inline Release release_of(std::string version) {
  Release r;
  // From here on `version` is moved from, so the notes are built from r.version.
  r.version = std::move(version);
  r.notes = "notes of " + r.version;
  return r;
}

}  // namespace hub::update::test
