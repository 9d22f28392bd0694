#include "core/base/config_store.hpp"

#include <utility>

#include "core/base/config_file.hpp"
#include "core/rt/blocking.hpp"

namespace hub::base {
namespace {

// The pool job owns the guard: the lock is given back when the file is written (or the job is
// dropped unrun), whether or not the caller still waits for it.
struct SaveJob {
  ConfigStore::ReadGuard held;
  std::expected<void, std::string> operator()() const { return save_hub_config(*held); }
};

struct SaveOrUndoJob {
  ConfigStore::WriteGuard held;
  ConfigStore::Undo undo;
  std::expected<void, std::string> operator()() {
    auto saved = save_hub_config(*held);
    if (!saved && undo) undo(*held);
    return saved;
  }
};

struct HeldEditJob {
  ConfigStore::WriteGuard held;
  ConfigStore::HeldJob job;
  void operator()() { job(*held); }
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
  // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
  SaveJob job{std::move(guard).downgrade()};
  auto saved = co_await rt::spawn_blocking(pool_, std::move(job));
  co_return saved;
}

boost::asio::awaitable<std::expected<void, std::string>> ConfigStore::save_or_undo(WriteGuard guard,
                                                                                   Undo undo) {
  SaveOrUndoJob job{std::move(guard), std::move(undo)};
  auto saved = co_await rt::spawn_blocking(pool_, std::move(job));
  co_return saved;
}

boost::asio::awaitable<void> ConfigStore::run_held(WriteGuard guard, HeldJob job) {
  HeldEditJob edit{std::move(guard), std::move(job)};
  co_await rt::spawn_blocking(pool_, std::move(edit));
}

}  // namespace hub::base
