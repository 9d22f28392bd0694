#pragma once
// Bodies of the update commands written in the bridge.
#include <vector>

#include "app/commands/ui_args.hpp"
#include "app/commands/ui_call.hpp"

namespace hub::commands {

// The page finished loading: the self-check may now confirm a freshly installed version.
UiReply mark_app_ready(UiServices& s, const std::vector<ArgValue>& args);

}  // namespace hub::commands
