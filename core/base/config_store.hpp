#pragma once
// The live configuration of the hub: one fair reader-writer lock over the HubConfig, and its
// save to config.toml on the blocking pool.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/base/config.hpp"
#include "core/rt/rwlock.hpp"

namespace hub::base {

class ConfigStore {
 public:
  using ReadGuard = rt::RwLock<HubConfig>::ReadGuard;
  using WriteGuard = rt::RwLock<HubConfig>::WriteGuard;

  // Saves run on `blocking_pool`, which must outlive the store.
  ConfigStore(HubConfig config, boost::asio::thread_pool& blocking_pool);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Shared and exclusive access for coroutines, in arrival order.
  [[nodiscard]] boost::asio::awaitable<ReadGuard> read();
  [[nodiscard]] boost::asio::awaitable<WriteGuard> write();
  // The same for plain threads (UI commands); refused on an io thread.
  [[nodiscard]] ReadGuard read_blocking();
  [[nodiscard]] WriteGuard write_blocking();
  // Shared access at once, or none when a writer holds or waits for the lock. Any thread.
  [[nodiscard]] std::optional<ReadGuard> try_read() { return config_.try_read(); }

  // Undoes an edit whose save failed; runs with exclusive access still held.
  using Undo = std::move_only_function<void(HubConfig&)>;

  // Writes the edited configuration to config.toml on the blocking pool and releases the lock.
  // Readers go on while the file is written; writers wait until it is, so a writer always finds
  // the file as the memory is. A failure leaves the previous file and the edited memory.
  // The lock goes with the write, not with the caller: a caller that gives up (a time limit, a
  // closed connection) leaves it held until the file is written, so no later save is overtaken.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> save(WriteGuard guard);
  // The same, but readers wait too, and a failure runs `undo` on the memory before the lock is
  // released: no other writer ever sees (or saves) the edit that did not reach the file.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> save_or_undo(
      WriteGuard guard, Undo undo);

  // An edit whose file work is its own (a re-read of config.toml, a save of another copy).
  using HeldJob = std::move_only_function<void(HubConfig&)>;
  // Runs `job` on the blocking pool with exclusive access. The job owns the lock: it goes when
  // the job returns (or is dropped unrun), however the caller's wait ends, so a caller that is
  // cancelled never lets another writer in before the file is written.
  [[nodiscard]] boost::asio::awaitable<void> run_held(WriteGuard guard, HeldJob job);

 private:
  rt::RwLock<HubConfig> config_;
  boost::asio::thread_pool& pool_;
};

}  // namespace hub::base
