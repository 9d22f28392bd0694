#include "core/camera/ring_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/camera/capture_feed.hpp"
#include "core/recording/recording_command.hpp"
#include "core/recording/stderr_lines.hpp"

namespace hub::vision {

namespace {

boost::asio::awaitable<void> push_line(StderrTail& tail, std::string line) {
  auto lines = co_await tail.write();
  if (lines->size() >= kStderrTailLines) lines->pop_front();
  lines->push_back(std::move(line));
}

}  // namespace

InputArgs build_ingest_command(const SourceAdapter& method, const IngestSource& source,
                               const std::filesystem::path& camera_ring_dir,
                               std::uint32_t segment_seconds) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning", "-y"};
  auto input = method.input_args(source, true);
  if (!input) return input;
  args.insert(args.end(), input->begin(), input->end());
  if (source.adapter_code == "hub_uvc") {
    args.insert(args.end(),
                {"-map", "0:v", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
  } else {
    args.insert(args.end(), {"-map", "0:v", "-c", "copy"});
  }
  args.insert(args.end(), {"-f", "segment", "-segment_time", std::to_string(segment_seconds),
                           "-segment_format", "mp4", "-segment_format_options",
                           std::string(recording::kSegmentFormatOptions), "-strftime", "1"});
  args.push_back((camera_ring_dir / "seg-%Y%m%dT%H%M%S.mp4").string());
  if (shares_ring_capture(source)) {
    args.insert(args.end(), {"-map", "0:v"});
    const auto analysis = analysis_output_args();
    args.insert(args.end(), analysis.begin(), analysis.end());
  }
  return args;
}

boost::asio::awaitable<void> read_ingest_stderr(
    std::unique_ptr<boost::asio::posix::stream_descriptor> err, std::shared_ptr<StderrTail> tail) {
  if (!err) co_return;
  std::array<char, recording::StderrLines::kMaxLine> buffer;
  recording::StderrLines cut;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await err->async_read_some(
        boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::operation_aborted) {
      throw boost::system::system_error(ec);
    }
    if (ec || n == 0) break;
    for (std::string& line : cut.feed(std::string_view(buffer.data(), n))) {
      co_await push_line(*tail, std::move(line));
    }
  }
  if (auto rest = cut.finish()) co_await push_line(*tail, std::move(*rest));
}

std::uint64_t restart_backoff_secs(std::uint32_t failures) {
  if (failures < 2) return 1;
  if (failures >= 7) return 60;
  return std::uint64_t{1} << (failures - 1);
}

std::string single_stream_note(std::string_view status) {
  if (status.find("单流降级") != std::string_view::npos) return std::string(status);
  return std::string(status) + "（单流降级：未配子码流地址，主/子共用一路流）";
}

std::string ingest_exit_text(const rt::ExitStatus& status) {
  if (status.kind == rt::ExitStatus::Kind::Exited && status.value < 0) {
    return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(status.value));
  }
  return status.to_text();
}

}  // namespace hub::vision
