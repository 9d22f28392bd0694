#pragma once
// Process start-up: logging, the fatal-error handler, the configuration and the service
// runtimes, in that order.
#include <functional>
#include <memory>
#include <source_location>
#include <string>

#include "app/hub.hpp"

namespace hub::app {

// Logs "panic: {}（位置 {}）" for a fatal error raised at `where`.
void log_panic(std::string_view message, std::string_view where);

// Installs the handler of uncaught exceptions: log_panic, then the previous handler.
void install_fatal_handler();

// A fatal error at start-up: logged through log_panic, reported on stderr, exit code 101.
[[noreturn]] void fatal(std::string message,
                        std::source_location where = std::source_location::current());

// Runs `start`; a thread it cannot create ends the process as a fatal error ("failed to spawn
// thread: ..."), not in terminate.
void spawning_threads(const std::function<void()>& start,
                      std::source_location where = std::source_location::current());

// Steps 1 to 6 of start-up: logging, fatal handler, banner, configuration with the brand
// fix-up, the services, the WebSocket service and the cloud sync runtimes. `after_banner` runs
// right after the banner, before the configuration is read (the single-instance guard).
std::unique_ptr<Hub> start_services(const std::function<void()>& after_banner = {});

}  // namespace hub::app
