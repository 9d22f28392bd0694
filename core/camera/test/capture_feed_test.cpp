#include "core/camera/capture_feed.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "testing/wait_until.hpp"

namespace hub::vision {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes jpeg(std::string_view body) {
  Bytes b = {0xff, 0xd8};
  b.insert(b.end(), body.begin(), body.end());
  b.insert(b.end(), {0xff, 0xd9});
  return b;
}

TEST(CaptureFeed, OnlyTheUsbMethodSharesTheRingCapture) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"hub_uvc", true},
      {" hub_uvc\t", true},
      {"generic_rtsp", false},
      {"generic_onvif_rtsp", false},
      {"file_replay", false},
      {"HUB_UVC", false},
      {"", false},
  };
  for (const auto& [code, shared] : cases) {
    IngestSource s;
    s.adapter_code = code;
    s.source_ref = "/dev/video0";
    EXPECT_EQ(shares_ring_capture(s), shared) << "[" << code << "]";
  }
}

TEST(CaptureFeed, NewerThanGivesOnlyTheNewestUnseenImage) {
  CaptureFeed feed;
  EXPECT_FALSE(feed.newer_than(0));
  const auto at = std::chrono::system_clock::now();
  feed.publish(jpeg("a"), at);
  feed.publish(jpeg("b"), at + 1s);
  const auto got = feed.newer_than(0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->number, 2u);
  EXPECT_EQ(got->jpeg, jpeg("b"));
  EXPECT_EQ(got->received_at, at + 1s);
  EXPECT_FALSE(feed.newer_than(2));
}

TEST(CaptureFeed, ARestartedRecorderReplacesTheFeedAndTheOldOneCannotDropIt) {
  CaptureFeeds feeds;
  EXPECT_EQ(feeds.find("cam"), nullptr);
  const auto old_feed = feeds.open("cam");
  const auto new_feed = feeds.open("cam");
  EXPECT_TRUE(old_feed->closed());
  EXPECT_FALSE(new_feed->closed());
  // The old supervisor ends after its successor started.
  feeds.close("cam", old_feed);
  EXPECT_EQ(feeds.find("cam"), new_feed);
  feeds.close("cam", new_feed);
  EXPECT_TRUE(new_feed->closed());
  EXPECT_EQ(feeds.find("cam"), nullptr);
}

// ffmpeg's stdout through a pipe: images split across writes, several in one write.
TEST(CaptureFeed, ReaderPublishesTheNewestCompleteImageOfEachRead) {
  rt::Runtime runtime{1, 1};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto feed = std::make_shared<CaptureFeed>();
  auto out = std::make_unique<boost::asio::posix::stream_descriptor>(runtime.executor(), fds[0]);
  rt::Task reader = rt::spawn(runtime.executor(), read_capture_output(std::move(out), feed));
  auto write = [&](const Bytes& b) {
    ASSERT_EQ(::write(fds[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
  };
  const Bytes first = jpeg("first");
  write(Bytes(first.begin(), first.begin() + 4));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(feed->newer_than(0)) << "half an image";
  Bytes rest(first.begin() + 4, first.end());
  const Bytes two = jpeg("second");
  const Bytes three = jpeg("third");
  rest.insert(rest.end(), two.begin(), two.end());
  rest.insert(rest.end(), three.begin(), three.end());
  write(rest);
  ASSERT_TRUE(hub::testing::wait_until([&] { return feed->newer_than(0).has_value(); }, 5s));
  const auto got = feed->newer_than(0);
  EXPECT_EQ(got->jpeg, three);
  EXPECT_EQ(got->number, 1u);
  ::close(fds[1]);
  EXPECT_TRUE(hub::testing::wait_until([&] { return reader.is_finished(); }, 5s));
  runtime.stop();
}

}  // namespace
}  // namespace hub::vision
