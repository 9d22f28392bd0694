#pragma once
// A camera whose recording and analysis inputs name one local capture device (a USB camera can
// be streamed by one process only) is opened once: the ring's ffmpeg also writes the analysis
// images to its stdout, the supervisor keeps the newest in the camera's feed, and the frame
// pump reads the feed instead of starting its own ffmpeg.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/camera/camera_source.hpp"

namespace hub::vision {

// True when the source's method opens the same device for its main and sub stream.
bool shares_ring_capture(const IngestSource& source);

// The output arguments of the analysis images: MJPEG at 8 fps without audio to stdout.
std::vector<std::string> analysis_output_args();

struct FeedImage {
  std::uint64_t number = 0;
  std::vector<std::uint8_t> jpeg;
  std::chrono::system_clock::time_point received_at;
};

// The newest analysis image of one capture; shared by the supervisor's thread and the pump's.
class CaptureFeed {
 public:
  void publish(std::vector<std::uint8_t> jpeg, std::chrono::system_clock::time_point at);
  // The newest image when it is newer than `seen`.
  std::optional<FeedImage> newer_than(std::uint64_t seen) const;
  // Set once its recorder has ended for good; a new recorder makes a new feed.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  FeedImage newest_;
  bool closed_ = false;
};

// The open feeds by source id.
class CaptureFeeds {
 public:
  // A new feed for the source, in place of an older one.
  std::shared_ptr<CaptureFeed> open(std::string_view source_id);
  std::shared_ptr<CaptureFeed> find(std::string_view source_id) const;
  // Closes `feed` and forgets it unless a newer one took its place.
  void close(std::string_view source_id, const std::shared_ptr<CaptureFeed>& feed);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<CaptureFeed>, std::less<>> feeds_;
};

// Reads ffmpeg's stdout until it ends, publishing the newest complete JPEG image of each read;
// output without complete images is dropped past 4 MiB.
boost::asio::awaitable<void> read_capture_output(
    std::unique_ptr<boost::asio::posix::stream_descriptor> out, std::shared_ptr<CaptureFeed> feed);

}  // namespace hub::vision
