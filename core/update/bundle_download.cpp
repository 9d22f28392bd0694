/*
 * Downloads a release file into memory within time, speed and size limits and returns it once its
 * minisign signature matches. download_verified parses the key and signature, lets fetch_bounded
 * do the transfer, then checks the status and the signature over the complete body. Progress
 * reports therefore concern bytes that are not yet verified.
 */
#include "core/update/bundle_download.hpp"

#include <fmt/format.h>

#include "core/update/minisign.hpp"

namespace hub::update {

namespace http = platform::http;

http::Result fetch_bounded(const http::Client& client, const std::string& url,
                           const DownloadLimits& limits, const PieceHandler& on_piece,
                           std::stop_token stop) {
  http::Request request;
  request.url = url;
  request.time_limit = limits.total;
  request.body_limit = limits.max_bytes;
  request.connect_time_limit = limits.connect;
  request.low_speed_bytes = limits.stall_bytes;
  request.low_speed_time = limits.stall_time;
  request.max_redirects = kReleaseRedirects;
  // An empty std::function would throw when called, so it is not wrapped. Capturing `on_piece` by
  // reference works because perform blocks until the transfer is over.
  if (on_piece) {
    request.on_piece = [&on_piece](std::string_view piece, std::optional<std::uint64_t> total) {
      on_piece(piece.size(), total);
    };
  }
  auto reply = client.perform(request, std::move(stop));
  if (!reply && reply.error().failure == http::Failure::TimedOut) {
    reply.error().text = "the download stalled or took too long: " + reply.error().text;
  }
  return reply;
}

std::expected<std::string, std::string> download_verified(
    const http::Client& client, const std::string& url, std::string_view signature,
    std::string_view public_key, const DownloadLimits& limits, const PieceHandler& on_piece,
    std::stop_token stop) {
  // Key and signature are checked first: a broken one should not cost a download.
  auto key = parse_minisign_key(public_key);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_minisign_signature(signature);
  if (!sig) return std::unexpected(sig.error());

  auto reply = fetch_bounded(client, url, limits, on_piece, std::move(stop));
  if (!reply) return std::unexpected(reply.error().text);
  // Any other status, even another 2xx, ends here before its body reaches the signature check.
  if (reply->status != 200) return std::unexpected(fmt::format("HTTP status {}", reply->status));
  if (auto ok = verify_minisign(*key, *sig, reply->body); !ok) return std::unexpected(ok.error());
  return std::move(reply->body);
}

}  // namespace hub::update
