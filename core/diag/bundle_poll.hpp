#pragma once
// The diagnostic bundle requests: the poll that replaces the pending list, the log excerpt,
// and the one answer (approved: the redacted excerpt; declined) that the shell's consent
// command sends.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/diag/bundle_request.hpp"
#include "core/diag/diag_upload.hpp"

namespace hub::diag {

inline constexpr std::size_t kExcerptMaxLines = 2000;
inline constexpr std::size_t kBundleTextMaxBytes = 921'600;

// The requests of a poll reply: the reply itself, else `requests`, else `bundle_requests`
// when it is an array; elements without a string id are skipped.
std::vector<DiagBundleRequest> parse_diag_bundle_requests(const nlohmann::json& reply);

// The header line and the newest 2000 diag/ERROR/WARN lines of hub.log.4 .. hub.log in
// `home`. Files that are missing or not UTF-8 give nothing.
std::string read_diag_log_excerpt(const std::filesystem::path& home, std::uint32_t hours);

// Every line redacted, cut at a character boundary at 921,600 bytes with "\n[truncated]".
std::string bundle_content_text(std::string_view excerpt);

// The two answer bodies, compact with sorted keys.
std::string bundle_upload_body(std::string_view request_id, std::string_view content_text);
std::string bundle_decline_body(std::string_view request_id);

// One poll; a good reply replaces the pending list. Never fails.
[[nodiscard]] boost::asio::awaitable<void> poll_diag_bundle_requests(DiagLink& link);

// Answers one request and removes every entry with that id when the approval was delivered
// (2xx), when it was a refusal (whatever its outcome) or when there is no target. The error
// text is for the page.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> respond_diag_bundle(
    DiagLink& link, std::string request_id, bool approved);

}  // namespace hub::diag
