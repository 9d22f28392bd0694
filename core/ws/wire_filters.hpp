#pragma once
// Byte-level filters on a WebSocket connection's socket, below the protocol layer: a cap on the
// size of single incoming frames, and the removal of the Server line from the upgrade answer.
#include <array>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace hub::ws {

// The error a read reports once the peer announced a frame over the cap.
const boost::system::error_category& frame_error_category();
boost::system::error_code frame_too_big_error();

// Follows the frame headers of the bytes a peer sends, to refuse a frame whose announced
// payload exceeds `max_payload` before any of its payload is taken in.
class FrameSizeGuard {
 public:
  explicit FrameSizeGuard(std::uint64_t max_payload) : max_payload_(max_payload) {}

  // Takes the next bytes from the peer; returns how many of them precede the header of a frame
  // over the cap (bytes.size() when there is none). Once tripped it stays tripped.
  std::size_t scan(std::span<const std::uint8_t> bytes);
  bool tripped() const { return tripped_; }

 private:
  std::uint64_t max_payload_;
  std::uint64_t payload_left_ = 0;
  std::array<std::uint8_t, 14> head_{};
  std::size_t head_len_ = 0;
  bool tripped_ = false;
};

// Passes an HTTP response head on without its Server header lines; after the blank line that
// ends the head, everything passes unchanged.
class ServerHeaderFilter {
 public:
  // Appends to `out` what of `in` may go on; a partial line waits for the rest.
  void feed(std::string_view in, std::string& out);
  bool head_done() const { return done_; }

 private:
  std::string line_;
  bool done_ = false;
};

}  // namespace hub::ws
