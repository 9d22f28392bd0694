#pragma once
// Bodies of the hub identity, pairing, setup, status, log, host and diagnostics-list commands.
#include <boost/asio/awaitable.hpp>
#include <vector>

#include "app/commands/ui_args.hpp"
#include "app/commands/ui_call.hpp"

namespace hub::commands {

inline constexpr std::size_t kDefaultLogTailLines = 100;
inline constexpr std::size_t kMaxLogTailLines = 500;

UiReply get_hub_info(UiServices& s, const std::vector<ArgValue>& args);
UiReply get_ws_status(UiServices& s, const std::vector<ArgValue>& args);
UiReply get_pairing_code(UiServices& s, const std::vector<ArgValue>& args);
UiReply regenerate_pairing_code(UiServices& s, const std::vector<ArgValue>& args);
UiReply get_setup_done(UiServices& s, const std::vector<ArgValue>& args);
UiReply complete_setup(UiServices& s, const std::vector<ArgValue>& args);
UiReply get_log_path(UiServices& s, const std::vector<ArgValue>& args);
UiReply get_log_tail(UiServices& s, const std::vector<ArgValue>& args);
// Saves the page's log text as lumarok-log-<local time>.log in the user's download folder and
// returns the file's path; a name already taken gets "-2", "-3" ... before ".log".
UiReply save_log_to_downloads(UiServices& s, const std::vector<ArgValue>& args);
inline constexpr std::size_t kMaxSavedLogChars = 4u << 20;
UiReply get_diag_bundle_pending(UiServices& s, const std::vector<ArgValue>& args);
boost::asio::awaitable<UiReply> get_host_info(UiServices& s, std::vector<ArgValue> args);
boost::asio::awaitable<UiReply> respond_diag_bundle(UiServices& s, std::vector<ArgValue> args);

}  // namespace hub::commands
