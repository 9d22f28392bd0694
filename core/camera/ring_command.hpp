#pragma once
// The ffmpeg command that records a camera's main stream into its vision ring, the reader that
// keeps the last lines of ffmpeg's stderr, the restart delay and the single-stream note.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/camera/camera_source.hpp"
#include "core/rt/process.hpp"
#include "core/rt/rwlock.hpp"

namespace hub::vision {

inline constexpr std::size_t kStderrTailLines = 40;

// The last lines of a child's stderr, oldest first; used as a mutex (write()).
using StderrTail = rt::RwLock<std::deque<std::string>>;

// Arguments after the program: input of the main stream, stream copy (H.264 for "hub_uvc"),
// segment muxer into "seg-%Y%m%dT%H%M%S.mp4" of `camera_ring_dir`; for a capture the pump
// shares, the analysis images to stdout as a second output; or the method's message.
InputArgs build_ingest_command(const SourceAdapter& method, const IngestSource& source,
                               const std::filesystem::path& camera_ring_dir,
                               std::uint32_t segment_seconds);

// Runs until the stream ends or fails; keeps the last 40 lines (valid UTF-8, trailing white
// space removed) in `tail`.
boost::asio::awaitable<void> read_ingest_stderr(
    std::unique_ptr<boost::asio::posix::stream_descriptor> err, std::shared_ptr<StderrTail> tail);

// 1, 1, 2, 4, 8, 16, 32, then 60 for 0, 1, 2, ... consecutive failures.
std::uint64_t restart_backoff_secs(std::uint32_t failures);

// The status with "（单流降级：未配子码流地址，主/子共用一路流）" added once.
std::string single_stream_note(std::string_view status);

// "exit code: N", in hex with "0x" when the code's highest bit is set; "signal: N" for a kill.
std::string ingest_exit_text(const rt::ExitStatus& status);

}  // namespace hub::vision
