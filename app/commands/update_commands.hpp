#pragma once
// Bodies of the update commands: the update panel's status, switches and notices, the check,
// the install now, and the rollback. Without an updater service the ones that need it answer
// the bridge's "not enabled" text.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "app/commands/ui_args.hpp"
#include "app/commands/ui_call.hpp"

namespace hub::commands {

// The updater's events on the shell's channel to the page; none without that channel.
std::shared_ptr<update::UpdateEvents> page_update_events(EmitEvent emit);

// The page finished loading: the self-check may now confirm a freshly installed version.
UiReply mark_app_ready(UiServices& s, const std::vector<ArgValue>& args);

UiReply get_update_status(UiServices& s, const std::vector<ArgValue>& args);
UiReply get_update_settings(UiServices& s, const std::vector<ArgValue>& args);
UiReply set_update_settings(UiServices& s, const std::vector<ArgValue>& args);
UiReply set_full_auto_update(UiServices& s, const std::vector<ArgValue>& args);
UiReply postpone_update(UiServices& s, const std::vector<ArgValue>& args);
UiReply dismiss_update_banner(UiServices& s, const std::vector<ArgValue>& args);
UiReply clear_auto_update_notice(UiServices& s, const std::vector<ArgValue>& args);
UiReply get_boot_notice(UiServices& s, const std::vector<ArgValue>& args);
UiReply get_rollback_info(UiServices& s, const std::vector<ArgValue>& args);

boost::asio::awaitable<UiReply> check_update(UiServices& s, std::vector<ArgValue> args);
boost::asio::awaitable<UiReply> download_and_install_update(UiServices& s,
                                                            std::vector<ArgValue> args);
boost::asio::awaitable<UiReply> do_rollback(UiServices& s, std::vector<ArgValue> args);

}  // namespace hub::commands
