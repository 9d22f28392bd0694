#pragma once
// The bounded download of a release file, verified before any byte is handed out: a stalled,
// endless or unsigned body never reaches the caller.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/platform/http.hpp"

namespace hub::update {

// Release hosts hand downloads on to a CDN; a few hops is all such a chain takes.
inline constexpr std::uint32_t kReleaseRedirects = 5;

struct DownloadLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(15);
  // Below this many bytes a second for `stall_time` the download aborts.
  std::size_t stall_bytes = 1024;
  std::chrono::seconds stall_time{60};
  std::size_t max_bytes = std::size_t{512} << 20;
  // A bound on the whole transfer, far above what the stall check lets through in practice.
  std::chrono::milliseconds total = std::chrono::hours(6);
};

// Each piece as it arrives and the size the server announced, if any.
using PieceHandler = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;

// The bounded GET alone, unverified, following up to kReleaseRedirects https redirects: a
// stall or overrun is a TimedOut failure saying so. Blocking.
platform::http::Result fetch_bounded(const platform::http::Client& client, const std::string& url,
                                     const DownloadLimits& limits, const PieceHandler& on_piece,
                                     std::stop_token stop = {});

// Blocking: run it on the blocking pool. Error texts are English causes for the user message.
std::expected<std::string, std::string> download_verified(
    const platform::http::Client& client, const std::string& url, std::string_view signature,
    std::string_view public_key, const DownloadLimits& limits, const PieceHandler& on_piece,
    std::stop_token stop = {});

}  // namespace hub::update
