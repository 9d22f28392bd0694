#pragma once
// The cloud sync supervisor: once per process it launches the background cloud loops, then
// cycles for ever: binding check, ledger sync, job channel (under a back-off deadline on the
// read-only fallback mapping while the ledger cannot be written), 5-second pause.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "core/base/diag_event.hpp"
#include "core/cloud/job_intake.hpp"

namespace hub::cloud {

// One flag per background loop: set by the one launch it allows.
struct CloudLoopFlags {
  std::atomic<bool> diag_upload{false};
  std::atomic<bool> ledger_fallback{false};
  std::atomic<bool> recording{false};
  std::atomic<bool> camera_backfill{false};
  std::atomic<bool> vision_sync{false};
};

// The flags of the process (tests bring their own).
CloudLoopFlags& process_cloud_loop_flags();

using CloudLoopBody = std::function<boost::asio::awaitable<void>()>;

// The five loop bodies, in launch order; an empty one is an area not built yet.
struct CloudLoops {
  CloudLoopBody diag_upload;
  CloudLoopBody ledger_fallback;
  CloudLoopBody recording;
  CloudLoopBody camera_backfill;
  CloudLoopBody vision_sync;
};

struct CloudSyncEnv {
  JobChannelEnv channel;
  base::DiagSink& diag;
  CloudLoops loops;
  CloudLoopFlags* flags = &process_cloud_loop_flags();
};

// Launches each loop whose flag was still clear, as a detached task on the caller's runtime.
void launch_cloud_loops(const CloudLoops& loops, CloudLoopFlags& flags,
                        const boost::asio::any_io_executor& ex);

// Never returns.
[[nodiscard]] boost::asio::awaitable<void> run_cloud_sync(CloudSyncEnv env);

}  // namespace hub::cloud
