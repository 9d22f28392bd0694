#pragma once
// What the page starts by hand: the rollback information, the manual rollback and the
// download-and-install of an available update. Both flows take a ticket, so an automatic flow
// that runs meanwhile gives up at its next checkpoint.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/update/updater_service.hpp"

namespace hub::update {

struct RollbackInfo {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> reason;
  friend bool operator==(const RollbackInfo&, const RollbackInfo&) = default;
};

nlohmann::ordered_json to_json(const RollbackInfo& info);

// From update-state.json: available once a rollback address has been recorded.
RollbackInfo rollback_info();

// On success the process is being ended for the helper; the error texts are for the page.
boost::asio::awaitable<std::expected<void, std::string>> do_manual_rollback(
    std::shared_ptr<UpdaterService> service);

// "deferred" or "superseded", or an error text; after a successful installation the process
// is being ended and the answer is none.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>
download_and_install_now(std::shared_ptr<UpdaterService> service);

}  // namespace hub::update
