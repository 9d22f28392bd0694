/*
 * Answers the page's calls about the hub itself: status, pairing code, setup flag, log, host
 * details and diagnostic bundle requests. Handlers that change the configuration take the write
 * lock, edit the shared record in place and save it before the lock is released, so two edits
 * cannot interleave. Replies are JSON on success and a text on failure. The plain handlers finish
 * on the calling thread, while the two coroutines wait for slower work.
 */
#include "app/commands/hub_commands.hpp"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "app/commands/ui_bridge.hpp"
#include "core/base/config_file.hpp"
#include "core/base/json_record.hpp"
#include "core/base/log.hpp"
#include "core/base/tokens.hpp"
#include "core/base/version.hpp"
#include "core/diag/bundle_poll.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/fs.hpp"
#include "core/platform/utf8.hpp"
#include "core/rt/blocking.hpp"

namespace hub::commands {
namespace {

spdlog::logger& lg() { return log::get("ternvale_lumarok"); }

// A missing status source reads as Starting rather than as an error.
std::string status_text(UiServices& s) {
  return std::string(ws::ws_status_text(s.ws_status ? s.ws_status() : ws::WsStatus::Starting));
}

}  // namespace

// The caller must still hold the write lock, as the record is read here to be saved. Success gives
// a null JSON value.
UiReply saved_or_error(const base::HubConfig& config) {
  if (auto saved = base::save_hub_config(config); !saved) return std::unexpected(saved.error());
  return nlohmann::json();
}

// Paired means only that a token hash is stored; the hash itself is not in the reply.
UiReply get_hub_info(UiServices& s, const std::vector<ArgValue>&) {
  auto config = s.config.read_blocking();
  // Configuration lock first, service status second.
  return ordered_value({{"version", std::string(base::kHubVersion)},
                        {"paired", config->hub.token_hash.has_value()},
                        {"printer_count", config->printers.size()},
                        {"ws_state", status_text(s)}});
}

UiReply get_ws_status(UiServices& s, const std::vector<ArgValue>&) {
  return nlohmann::json{{"state", status_text(s)}};
}

// Takes the write lock even to read, because an empty code is filled in here; checking and filling
// under one lock keeps two callers from making different codes.
UiReply get_pairing_code(UiServices& s, const std::vector<ArgValue>&) {
  auto config = s.config.write_blocking();
  if (config->hub.pairing_code.empty()) {
    config->hub.pairing_code = base::new_pairing_code();
    // A failed save keeps the code in memory; the next successful save writes it.
    (void)base::save_hub_config(*config);
    lg().info("配对码为空，已自动生成新配对码");
  }
  lg().debug("前端读取配对码");
  return nlohmann::json(config->hub.pairing_code);
}

// Dropping the token hash along with the old code makes get_hub_info report the hub as unpaired. A
// failed save returns its text in place of the new code.
UiReply regenerate_pairing_code(UiServices& s, const std::vector<ArgValue>&) {
  auto config = s.config.write_blocking();
  config->hub.pairing_code = base::new_pairing_code();
  config->hub.token_hash.reset();
  if (auto saved = saved_or_error(*config); !saved) return saved;
  lg().info("用户点了重新生成配对码，旧配对已失效");
  return nlohmann::json(config->hub.pairing_code);
}

UiReply get_setup_done(UiServices& s, const std::vector<ArgValue>&) {
  return nlohmann::json(s.config.read_blocking()->hub.setup_done);
}

UiReply complete_setup(UiServices& s, const std::vector<ArgValue>&) {
  auto config = s.config.write_blocking();
  config->hub.setup_done = true;
  return saved_or_error(*config);
}

UiReply get_log_path(UiServices&, const std::vector<ArgValue>&) {
  return nlohmann::json(platform::to_valid_utf8(log::log_file_path().string()));
}

// No count gives 100 lines, and a request for 2000 is cut to 500.
UiReply get_log_tail(UiServices&, const std::vector<ArgValue>& args) {
  const std::size_t lines =
      std::min<std::uint64_t>(count_arg(args, 0).value_or(kDefaultLogTailLines), kMaxLogTailLines);
  auto tail = log::read_log_tail(lines);
  if (!tail) return std::unexpected(std::move(tail.error()));
  return nlohmann::json(std::move(*tail));
}

UiReply save_log_to_downloads(UiServices&, const std::vector<ArgValue>& args) {
  const std::filesystem::path dir = platform::download_dir();
  const auto failed = [&](const std::string& cause) -> UiReply {
    return std::unexpected("保存日志失败 " + platform::to_valid_utf8(dir.string()) + ": " + cause);
  };
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failed(ec.message());
  // localtime_r fills our own struct, so another thread's conversion cannot overwrite it.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // Bounded: a folder full of same-second copies is a failure, not a loop.
  for (int n = 1; n <= 100; ++n) {
    // One format, not a chain of string additions: GCC 12 reports a false overlap in those at -O3.
    const std::string name = n == 1 ? fmt::format("lumarok-log-{}.log", stamp)
                                    : fmt::format("lumarok-log-{}-{}.log", stamp, n);
    // A name already taken makes the result false and the next number is tried: the second copy in
    // one second gets -2, and the last try is -100. An error ends the search at once. Mode 0600
    // keeps the log readable by its owner only.
    auto made = platform::create_file_exclusive(dir / name, text_arg(args, 0), 0600);
    if (!made) return failed(made.error());
    if (*made) {
      const std::string path = platform::to_valid_utf8((dir / name).string());
      lg().info("日志副本已保存到 {}", path);
      return nlohmann::json(path);
    }
  }
  return failed("文件名已被占用");
}

UiReply get_diag_bundle_pending(UiServices& s, const std::vector<ArgValue>&) {
  auto pending = s.bundle_requests ? s.bundle_requests() : std::vector<diag::DiagBundleRequest>{};
  return record_value(pending);
}

// Runs the gathering on the blocking pool with a copy of the callable, so the one in s stays
// usable for the next call.
boost::asio::awaitable<UiReply> get_host_info(UiServices& s, std::vector<ArgValue>) {
  base::HostInfo info;
  try {
    auto job = s.collect_host_info;
    auto gathered = rt::spawn_blocking(s.blocking_pool, std::move(job));
    info = co_await std::move(gathered);
  } catch (...) {
    info = base::HostInfo{};  // a gathering that died gives the empty record
  }
  co_return record_value(info);
}

// The link lives in the coroutine frame, so it outlasts the wait for the answer.
boost::asio::awaitable<UiReply> respond_diag_bundle(UiServices& s, std::vector<ArgValue> args) {
  if (!s.diag_link) co_return std::unexpected(pending_text("cmd_respond_diag_bundle"));
  diag::DiagLink link = s.diag_link();
  auto answered = co_await diag::respond_diag_bundle(link, std::get<std::string>(args.at(0)),
                                                     std::get<bool>(args.at(1)));
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  co_return nlohmann::json();
}

}  // namespace hub::commands
