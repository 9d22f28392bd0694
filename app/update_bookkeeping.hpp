#pragma once
// The start-up update bookkeeping of the hub process, before config.toml is read.
#include <functional>

namespace hub::app {

// Ends the process once a rollback has been handed to the helper; by default with code 0
// after the log has been flushed.
using ExitProcess = std::function<void(int)>;
void exit_after_flushing_log(int code);

// Counts a start of an unconfirmed version; on its third start rolls back and calls `exit`
// with 0, starting nothing else.
void run_update_bookkeeping(const ExitProcess& exit = exit_after_flushing_log);

}  // namespace hub::app
