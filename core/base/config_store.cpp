#include "core/base/config_store.hpp"

#include <utility>

#include "core/base/config_file.hpp"
#include "core/rt/blocking.hpp"

namespace hub::base {
namespace {

// The pool job owns a copy: a caller that gives up must not leave it reading unlocked memory.
struct SaveJob {
  HubConfig config;
  std::expected<void, std::string> operator()() const { return save_hub_config(config); }
};

}  // namespace

ConfigStore::ConfigStore(HubConfig config, boost::asio::thread_pool& blocking_pool)
    : config_(std::move(config)), pool_(blocking_pool) {}

// Handed on, not awaited here: one coroutine frame less on every request that reads the
// configuration.
boost::asio::awaitable<ConfigStore::ReadGuard> ConfigStore::read() { return config_.read(); }

boost::asio::awaitable<ConfigStore::WriteGuard> ConfigStore::write() { return config_.write(); }

ConfigStore::ReadGuard ConfigStore::read_blocking() { return config_.read_blocking(); }

ConfigStore::WriteGuard ConfigStore::write_blocking() { return config_.write_blocking(); }

boost::asio::awaitable<std::expected<void, std::string>> ConfigStore::save(WriteGuard guard) {
  ReadGuard held = std::move(guard).downgrade();
  // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
  SaveJob job{*held};
  auto saved = co_await rt::spawn_blocking(pool_, std::move(job));
  co_return saved;
}

}  // namespace hub::base
