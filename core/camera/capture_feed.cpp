#include "core/camera/capture_feed.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/base/api_base.hpp"
#include "core/detect/jpeg_frame.hpp"

namespace hub::vision {

namespace {

constexpr std::size_t kReadChunk = 32 * 1024;
constexpr std::size_t kBufferLimit = 4 * 1024 * 1024;

}  // namespace

bool shares_ring_capture(const IngestSource& source) {
  return base::trim_white_space(source.adapter_code) == "hub_uvc";
}

std::vector<std::string> analysis_output_args() {
  return {"-an", "-vf", "fps=8", "-f", "image2pipe", "-vcodec", "mjpeg", "-q:v", "4", "pipe:1"};
}

void CaptureFeed::publish(std::vector<std::uint8_t> jpeg,
                          std::chrono::system_clock::time_point at) {
  const std::lock_guard lock(mu_);
  ++newest_.number;
  newest_.jpeg = std::move(jpeg);
  newest_.received_at = at;
}

std::optional<FeedImage> CaptureFeed::newer_than(std::uint64_t seen) const {
  const std::lock_guard lock(mu_);
  if (newest_.number <= seen) return std::nullopt;
  return newest_;
}

void CaptureFeed::close() {
  const std::lock_guard lock(mu_);
  closed_ = true;
}

bool CaptureFeed::closed() const {
  const std::lock_guard lock(mu_);
  return closed_;
}

std::shared_ptr<CaptureFeed> CaptureFeeds::open(std::string_view source_id) {
  auto feed = std::make_shared<CaptureFeed>();
  const std::lock_guard lock(mu_);
  if (const auto it = feeds_.find(source_id); it != feeds_.end()) {
    it->second->close();
    it->second = feed;
  } else {
    feeds_.emplace(std::string(source_id), feed);
  }
  return feed;
}

std::shared_ptr<CaptureFeed> CaptureFeeds::find(std::string_view source_id) const {
  const std::lock_guard lock(mu_);
  const auto it = feeds_.find(source_id);
  return it == feeds_.end() ? nullptr : it->second;
}

void CaptureFeeds::close(std::string_view source_id, const std::shared_ptr<CaptureFeed>& feed) {
  feed->close();
  const std::lock_guard lock(mu_);
  const auto it = feeds_.find(source_id);
  if (it != feeds_.end() && it->second == feed) feeds_.erase(it);
}

boost::asio::awaitable<void> read_capture_output(
    std::unique_ptr<boost::asio::posix::stream_descriptor> out, std::shared_ptr<CaptureFeed> feed) {
  if (!out) co_return;
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint8_t> chunk(kReadChunk);
  for (;;) {
    auto [ec, n] = co_await out->async_read_some(boost::asio::buffer(chunk),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec || n == 0) co_return;
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
    std::optional<std::vector<std::uint8_t>> newest;
    while (auto image = take_jpeg_frame(buffer)) newest = std::move(image);
    if (newest) feed->publish(std::move(*newest), std::chrono::system_clock::now());
    if (buffer.size() > kBufferLimit) buffer.clear();
  }
}

}  // namespace hub::vision
