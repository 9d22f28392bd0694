#pragma once
// Serving the page's files to the web view under the app scheme, with the policy header.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/context/assets.hpp"

namespace hub::context {

// The page's origin; every file is served below it.
inline constexpr std::string_view kAppScheme = "hub";
inline constexpr std::string_view kAppOrigin = "hub://app";
inline constexpr std::string_view kScriptNoncePlaceholder = "__HUB_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__HUB_STYLE_NONCE__";

struct AppResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;
};

// The policy for an HTML page: nonces for its placeholders (replaced in `page`) and the
// hashes added to script-src and style-src. `next_nonce` gives random 64-bit numbers.
std::string page_policy(std::string_view policy, std::string& page,
                        const std::vector<CspHash>& hashes,
                        const std::function<unsigned long long()>& next_nonce);

// Answers one request for `path` (the address's path, query and fragment included).
AppResponse serve_app_request(std::string_view path,
                              std::span<const AssetEntry> table = {kAssetTable, kAssetCount});

}  // namespace hub::context
