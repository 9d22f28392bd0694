#pragma once
// The live configuration of the hub: one fair reader-writer lock over the HubConfig, and its
// save to config.toml on the blocking pool.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <expected>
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

  // Writes the edited configuration to config.toml on the blocking pool and releases the lock.
  // Readers go on while the file is written; writers wait until it is, so a writer always finds
  // the file as the memory is. A failure leaves the previous file and the edited memory.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> save(WriteGuard guard);

 private:
  rt::RwLock<HubConfig> config_;
  boost::asio::thread_pool& pool_;
};

}  // namespace hub::base
