#pragma once
// The body of an open scale's reader thread: reads the device, frames and parses its bytes,
// publishes readings and keeps the status, until the last subscriber lets go.
#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "core/base/config.hpp"
#include "core/platform/hid.hpp"
#include "core/platform/serial.hpp"
#include "core/scale/presets.hpp"
#include "core/scale/scale_engine.hpp"

namespace hub::scale {

inline constexpr unsigned kMaxConsecutiveFailures = 3;
inline constexpr std::size_t kSerialChunkBytes = 256;
inline constexpr std::chrono::milliseconds kReadErrorSleep{200};
inline constexpr std::chrono::milliseconds kEmptyReadSleep{10};

struct HidTransport {
  std::unique_ptr<platform::hid::Device> device;
};

struct SerialTransport {
  ScaleSettings settings;
  std::string buffer;
  std::chrono::steady_clock::time_point last_poll;
  platform::serial::Port port;
};

using ScaleTransport = std::variant<HidTransport, SerialTransport>;

// Runs until the session's stop flag is set, then closes the device.
void scale_reader_loop(base::ScaleEntry entry, ScaleTransport transport,
                       std::shared_ptr<ScaleSession> session);

}  // namespace hub::scale
