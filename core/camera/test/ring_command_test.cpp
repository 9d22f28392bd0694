#include "core/camera/ring_command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/camera/ingest_state.hpp"
#include "core/recording/recording_command.hpp"
#include "core/rt/runtime.hpp"

namespace hub::vision {
namespace {

using Args = std::vector<std::string>;

IngestSource source(std::string code, std::string ref) {
  IngestSource s;
  s.id = "cam";
  s.adapter_code = std::move(code);
  s.source_ref = std::move(ref);
  return s;
}

Args tail_args(const Args& copy_or_encode) {
  Args a = {"-map", "0:v"};
  a.insert(a.end(), copy_or_encode.begin(), copy_or_encode.end());
  a.insert(a.end(), {"-f", "segment", "-segment_time", "60", "-segment_format", "mp4",
                     "-segment_format_options", std::string(recording::kSegmentFormatOptions),
                     "-strftime", "1", "/ring/cam/seg-%Y%m%dT%H%M%S.mp4"});
  return a;
}

Args command(const Args& input, const Args& copy_or_encode) {
  Args a = {"-hide_banner", "-loglevel", "warning", "-y"};
  a.insert(a.end(), input.begin(), input.end());
  const Args t = tail_args(copy_or_encode);
  a.insert(a.end(), t.begin(), t.end());
  return a;
}

// The USB camera's one capture also feeds the frame pump through stdout.
Args with_analysis_output(Args a) {
  a.insert(a.end(), {"-map", "0:v", "-an", "-vf", "fps=8", "-f", "image2pipe", "-vcodec", "mjpeg",
                     "-q:v", "4", "pipe:1"});
  return a;
}

TEST(IngestCommand, ExactCommands) {
  const Args copy = {"-c", "copy"};
  const Args x264 = {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"};
  IngestState state({"/ring", 600, 60}, true, true);
  struct Case {
    IngestSource s;
    Args want;
  };
  IngestSource onvif = source("generic_onvif_rtsp", "rtsp://reg/1");
  IngestSource onvif_main = onvif;
  onvif_main.id = "cam-m";
  onvif_main.stream_main = "rtsp://reg/main";
  IngestSource cached = onvif;
  cached.id = "cam-c";
  state.onvif_adapter->cache_put("cam-c", true, "rtsp://found/main");
  const std::vector<Case> cases = {
      {source("generic_rtsp", "rtsp://10.0.0.5/main"),
       command({"-rtsp_transport", "tcp", "-i", "rtsp://10.0.0.5/main"}, copy)},
      {source("hub_uvc", "/dev/video0"),
       with_analysis_output(
           command({"-f", "v4l2", "-video_size", "1280x720", "-i", "/dev/video0"}, x264))},
      {source("file_replay", "/m/a.mp4"),
       command({"-re", "-stream_loop", "-1", "-i", "/m/a.mp4"}, copy)},
      {onvif, command({"-rtsp_transport", "tcp", "-i", "rtsp://reg/1"}, copy)},
      {onvif_main, command({"-rtsp_transport", "tcp", "-i", "rtsp://reg/main"}, copy)},
      {cached, command({"-rtsp_transport", "tcp", "-i", "rtsp://found/main"}, copy)},
      // Only the exact code asks for encoding; the method is found on the trimmed one.
      {source(" hub_uvc", "/dev/video0"),
       with_analysis_output(
           command({"-f", "v4l2", "-video_size", "1280x720", "-i", "/dev/video0"}, copy))},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto method = adapter_for_code(state, cases[i].s.adapter_code, true);
    ASSERT_TRUE(method) << i;
    EXPECT_EQ(build_ingest_command(*method, cases[i].s, "/ring/cam", 60), cases[i].want)
        << "case " << i;
  }
  const auto replay = adapter_for_code(state, "file_replay", true);
  EXPECT_EQ(build_ingest_command(*replay, source("file_replay", " "), "/ring/cam", 60).error(),
            "文件回放源还没有指定素材文件路径");
}

TEST(IngestCommand, BackoffAndNotes) {
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> waits = {
      {0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 32}, {7, 60}, {1000, 60}};
  for (const auto& [n, s] : waits) EXPECT_EQ(restart_backoff_secs(n), s) << n;
  const std::string once = single_stream_note("正在拉流入环");
  EXPECT_EQ(once, "正在拉流入环（单流降级：未配子码流地址，主/子共用一路流）");
  EXPECT_EQ(single_stream_note(once), once);
  EXPECT_EQ(ingest_exit_text(rt::ExitStatus::exited(1)), "exit code: 1");
  EXPECT_EQ(ingest_exit_text(rt::ExitStatus::exited(static_cast<int>(0xC0000005u))),
            "exit code: 0xc0000005");
  EXPECT_EQ(ingest_exit_text(rt::ExitStatus::signaled(9)), "signal: 9");
}

class StderrTailTest : public ::testing::Test {
 protected:
  // Feeds `bytes` through a pipe to the reader and gives the tail it kept.
  // `first` is written and given time to be read on its own before the rest follows.
  std::vector<std::string> feed(const std::string& bytes, const std::string& first = "") {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    auto tail = std::make_shared<StderrTail>();
    auto reader =
        std::make_unique<boost::asio::posix::stream_descriptor>(runtime_.executor(), fds[0]);
    std::thread writer([&] {
      if (!first.empty()) {
        EXPECT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      std::string_view rest = bytes;
      while (!rest.empty()) {
        const auto n = ::write(fds[1], rest.data(), std::min<std::size_t>(rest.size(), 1000));
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fds[1]);
    });
    runtime_.block_on(read_ingest_stderr(std::move(reader), tail));
    writer.join();
    auto lines = tail->read_blocking();
    return {lines->begin(), lines->end()};
  }
  rt::Runtime runtime_{1, 1};
};

TEST_F(StderrTailTest, KeepsTheLastFortyLines) {
  std::string text;
  for (int i = 1; i <= 99; ++i) text += "line " + std::to_string(i) + " \r\n";
  text += "line 100";  // no line feed before the end
  const auto lines = feed(text);
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines.front(), "line 61");
  EXPECT_EQ(lines.back(), "line 100");
}

TEST_F(StderrTailTest, RepairsTextAndKeepsEmptyLines) {
  const auto lines = feed(
      "a\xff"
      "b\n\n  \nend\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"a\xEF\xBF\xBD"
                                             "b",
                                             "", "", "end"}));
}

TEST_F(StderrTailTest, AFloodWithoutLineEndsStaysBounded) {
  const auto lines = feed(std::string(200000, 'x'));
  ASSERT_EQ(lines.size(), 25u);
  for (const auto& l : lines) EXPECT_LE(l.size(), 8192u);
}

// A read that continues a started line may not carry it past the bound.
TEST_F(StderrTailTest, AStartedLineStaysBoundedWhenTheFloodFollows) {
  const auto lines = feed(std::string(50000, 'y'), std::string(1000, 'y'));
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_LE(l.size(), 8192u);
  EXPECT_EQ(lines.front().size(), 8192u);
}

}  // namespace
}  // namespace hub::vision
