#pragma once
// The long-lived task of one camera source: checks it, resolves its streams over ONVIF where
// asked, records its main stream into the camera's ring with ffmpeg, watches and prunes the
// ring, restarts ffmpeg with a bounded back-off, and publishes a status with a Chinese message.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/camera/ingest_io.hpp"
#include "core/camera/ingest_state.hpp"
#include "core/rt/clock.hpp"

namespace hub::vision {

// Sleeps in steps of at most 500 ms, returning early once `stop` is set.
boost::asio::awaitable<void> sleep_unless_stopped(rt::Clock& clock, rt::Clock::duration d,
                                                  const std::atomic<bool>& stop);

// Ends on its stop flag, or at once for an invalid source or a ring directory it cannot make.
boost::asio::awaitable<void> run_ingest_supervisor(IngestSource source,
                                                   std::filesystem::path ring_dir,
                                                   std::int64_t ring_seconds,
                                                   std::uint32_t segment_seconds,
                                                   std::shared_ptr<IngestState> state,
                                                   SharedStatus status, StopFlag stop, IngestIo io);

// Deletes the finished segments that fell out of the ring; a failure is logged and the next
// name follows.
boost::asio::awaitable<void> prune_ring(const std::filesystem::path& dir, std::int64_t ring_seconds,
                                        std::uint32_t segment_seconds, const IngestIo& io);

}  // namespace hub::vision
