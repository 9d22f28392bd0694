/*
 * Turns paths into table keys and unpacks the Brotli entry stored under a key. The lookup compares
 * keys byte for byte, so a path with backslashes or without a leading slash has to pass through
 * asset_key first. Nothing is cached: each hit is decompressed again into a string the caller
 * owns.
 */
#include "app/context/assets.hpp"

#include <brotli/decode.h>

namespace hub::context {

std::string asset_key(std::string_view path) {
  std::string key;
  if (path.empty() || (path.front() != '/' && path.front() != '\\')) key.push_back('/');
  for (char c : path) key += (c == '\\' ? '/' : c);
  // The size test keeps the root "/" from becoming an empty key.
  if (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::optional<std::string> get_asset(std::string_view key, std::span<const AssetEntry> table) {
  for (const AssetEntry& e : table) {
    if (e.key != key) continue;
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (st == nullptr) return std::nullopt;
    // The minimum of 16 lets the doubling below work for an empty entry too, as twice zero would
    // stay zero.
    std::string out(std::max<std::size_t>(e.data.size(), 16), '\0');
    std::size_t in_left = e.data.size();
    const uint8_t* in = e.data.data();
    std::size_t written = 0;
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      if (written == out.size()) out.resize(out.size() * 2);
      std::size_t out_left = out.size() - written;
      auto* next = reinterpret_cast<uint8_t*>(out.data() + written);
      r = BrotliDecoderDecompressStream(st, &in_left, &in, &out_left, &next, nullptr);
      written = out.size() - out_left;
    }
    BrotliDecoderDestroyInstance(st);
    // Truncated data leaves the loop asking for more input and is refused here like corrupt data.
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    out.resize(written);
    return out;
  }
  return std::nullopt;
}

std::vector<CspHash> asset_csp_hashes(std::string_view) { return {}; }

}  // namespace hub::context
