#pragma once
// The page's files, compressed with Brotli at build time and looked up by exact key.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hub::context {

struct AssetEntry {
  std::string_view key;  // "/index.html"
  std::span<const unsigned char> data;
};

// The generated table.
extern const AssetEntry kAssetTable[];
extern const std::size_t kAssetCount;

enum class HashKind { Script, Style };
struct CspHash {
  HashKind kind;
  std::string source;  // "'sha256-...'"
};

// The key of a path: a leading "/", "\" written as "/", "." and ".." kept, no trailing "/".
std::string asset_key(std::string_view path);

// The decompressed bytes; none when the key is unknown or the data does not decompress.
std::optional<std::string> get_asset(std::string_view key, std::span<const AssetEntry> table = {
                                                               kAssetTable, kAssetCount});

// Hashes the shell adds to the policy for an HTML key: none, since the shell's own scripts are
// injected as user scripts (outside the page's policy) and the page has no inline code.
std::vector<CspHash> asset_csp_hashes(std::string_view key);

}  // namespace hub::context
