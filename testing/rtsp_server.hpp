#pragma once
// The RTSP test camera (GStreamer, H.264 320x240 at 10 fps, a key frame each second) on a free
// port of 127.0.0.1, served by Debian's python3 while the object lives.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/rt/process.hpp"

namespace hub::testing {

class RtspTestServer {
 public:
  // With a credential, the camera asks for basic authentication. With `alternate`, its
  // picture turns to a covered lens (flat grey, still moving) and back every `alternate`, by
  // the wall clock: covered in the odd periods since the epoch.
  explicit RtspTestServer(boost::asio::any_io_executor ex,
                          std::optional<std::pair<std::string, std::string>> credential = {},
                          std::chrono::seconds alternate = {});

  // 0 when the server did not come up (see error()).
  std::uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }
  // "127.0.0.1:PORT/cam".
  std::string address() const;

 private:
  std::optional<rt::Process> process_;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace hub::testing
