#pragma once
// The UI command bridge: the command catalogue, dispatch by name, and the bridge's own texts.
#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/ui_args.hpp"
#include "app/commands/ui_call.hpp"

namespace hub::commands {

enum class Runs { Sync, Async };

using SyncBody = UiReply (*)(UiServices&, const std::vector<ArgValue>&);
using AsyncBody = boost::asio::awaitable<UiReply> (*)(UiServices&, std::vector<ArgValue>);

struct CommandEntry {
  std::string_view name;
  Runs runs;
  std::span<const ArgRule> args;
  // Neither set: the command's area is not built yet.
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
};

// Every command, in catalogue order.
std::span<const CommandEntry> ui_catalogue();

// The reply of a command whose area is not built yet: "功能尚未启用: <command>".
std::string pending_text(std::string_view command);
// "Command <name> not found".
std::string not_found_text(std::string_view command);
// "Command <operation> not allowed by ACL".
std::string acl_refusal_text(std::string_view operation);

// False, without replying, for a name outside the catalogue. Otherwise takes the call and
// replies exactly once: before returning for a synchronous command, when its task ends on
// services.async_executor for an asynchronous one. Arguments are never logged.
bool dispatch_ui_command(UiServices& services, UiCall call);

// What the shell does with every call from the page: the shell's own operations ("plugin:...")
// are refused by the ACL, catalogue names go to dispatch_ui_command, the rest are not found.
void route_ui_call(UiServices& services, UiCall call);

}  // namespace hub::commands
