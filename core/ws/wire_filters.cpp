#include "core/ws/wire_filters.hpp"

#include <algorithm>
#include <cctype>

namespace hub::ws {
namespace {

class FrameErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ws.frame"; }
  std::string message(int) const override { return "WebSocket frame larger than the 32 MiB limit"; }
};

// Header length once its first two bytes are known.
std::size_t header_length(std::uint8_t second) {
  const std::uint8_t len7 = second & 0x7f;
  const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  return 2 + ext + ((second & 0x80) != 0 ? 4 : 0);
}

std::uint64_t payload_length(const std::array<std::uint8_t, 14>& h) {
  const std::uint8_t len7 = h[1] & 0x7f;
  if (len7 < 126) return len7;
  const std::size_t n = len7 == 126 ? 2 : 8;
  std::uint64_t len = 0;
  for (std::size_t i = 0; i < n; ++i) len = (len << 8) | h[2 + i];
  return len;
}

bool is_server_line(std::string_view line) {
  constexpr std::string_view kName = "server:";
  if (line.size() < kName.size()) return false;
  for (std::size_t i = 0; i < kName.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return false;
  }
  return true;
}

}  // namespace

const boost::system::error_category& frame_error_category() {
  static const FrameErrorCategory category;
  return category;
}

boost::system::error_code frame_too_big_error() { return {1, frame_error_category()}; }

std::size_t FrameSizeGuard::scan(std::span<const std::uint8_t> bytes) {
  if (tripped_) return 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (payload_left_ > 0) {
      const std::uint64_t skip = std::min<std::uint64_t>(payload_left_, bytes.size() - i);
      payload_left_ -= skip;
      i += static_cast<std::size_t>(skip);
      continue;
    }
    const std::size_t head_start = i >= head_len_ ? i - head_len_ : 0;
    head_[head_len_++] = bytes[i++];
    if (head_len_ < 2 || head_len_ < header_length(head_[1])) continue;
    const std::uint64_t len = payload_length(head_);
    head_len_ = 0;
    if (len > max_payload_) {
      tripped_ = true;
      return head_start;
    }
    payload_left_ = len;
  }
  return bytes.size();
}

void ServerHeaderFilter::feed(std::string_view in, std::string& out) {
  std::size_t i = 0;
  while (!done_ && i < in.size()) {
    const std::size_t nl = in.find('\n', i);
    if (nl == std::string_view::npos) {
      line_.append(in.substr(i));
      return;
    }
    line_.append(in.substr(i, nl + 1 - i));
    i = nl + 1;
    if (line_ == "\r\n" || line_ == "\n") done_ = true;
    if (!is_server_line(line_)) out += line_;
    line_.clear();
  }
  out.append(in.substr(i));
}

}  // namespace hub::ws
