#pragma once
// The window "main" on the embedded page (WebKitGTK), the bridge from the page to the UI
// commands, and the tray (Ayatana).
#include <functional>
#include <memory>

#include "app/commands/ui_call.hpp"
#include "app/shell/shell.hpp"

namespace hub::shell {

// Builds the hidden window with its page loaded and the tray; `services` outlive it.
std::unique_ptr<Desktop> build_desktop(Shell& shell, commands::UiServices& services);

}  // namespace hub::shell
