/*
 * Runs the start-up update bookkeeping with the values built into the program, and calls `exit`
 * only when a rollback has started; otherwise it returns and start-up goes on.
 */
#include "app/update_bookkeeping.hpp"

#include <unistd.h>

#include <cstdlib>

#include "app/build_info.hpp"
#include "core/base/log.hpp"
#include "core/update/rollback.hpp"

namespace hub::app {

void exit_after_flushing_log(int code) {
  // The loggers share hub.log's sink: one flush covers the rollback's lines.
  log::get("update").flush();
  std::exit(code);
}

void run_update_bookkeeping(const ExitProcess& exit) {
  const BuildInfo& built_in = build_info();
  update::RollbackEnv env;
  env.running_version = built_in.version;
  env.public_key = built_in.update_key;
  env.hub_pid = static_cast<long>(::getpid());
  // Without a built-in CA, env.client keeps its default.
  if (built_in.release_ca_pem) {
    env.client = platform::http::Client::create_trusting_only(*built_in.release_ca_pem);
  }
  if (update::run_startup_update_bookkeeping(env) == update::BookkeepingEnd::RollbackStarted) {
    exit(0);
  }
}

}  // namespace hub::app
