#include "core/base/api_base.hpp"

#include <algorithm>
#include <array>

#include "core/base/brand.hpp"

namespace hub::base {
namespace {

// UTF-8 encodings of the Unicode White_Space code points above U+007F: U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Each starts with a lead
// byte, so it can never be the tail of another sequence: matching bytes at either end of a
// text is enough, also in text that is not valid UTF-8.
constexpr std::array<std::string_view, 19> kWideWhiteSpace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the white-space character at the front of text, 0 when there is none.
std::size_t white_space_prefix(std::string_view text) {
  if (!text.empty() && is_ascii_white_space(text.front())) return 1;
  for (std::string_view ws : kWideWhiteSpace) {
    if (text.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view text) {
  if (!text.empty() && is_ascii_white_space(text.back())) return 1;
  for (std::string_view ws : kWideWhiteSpace) {
    if (text.ends_with(ws)) return ws.size();
  }
  return 0;
}

bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

// host equals domain, or ends with "." + domain.
bool on_domain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

std::string brand_domain(std::string_view brand_id) {
  return std::string(brand_id) + std::string(kBrandDomainSuffix);
}

bool on_any_brand_domain(std::string_view host) {
  return std::ranges::any_of(
      kBrandIds, [&](std::string_view id) { return on_domain(host, brand_domain(id)); });
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::string> validate_api_base(std::string_view text) {
  std::string_view address = trim_white_space(text);
  while (address.ends_with('/')) address.remove_suffix(1);
  if (address.empty()) return std::nullopt;

  const std::size_t sep = address.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii_lower(address.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;

  std::string_view authority = address.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // A user part would let "brand.com@elsewhere" pass a naive host check; a backslash is
  // read as a path separator by some URL parsers and not by others.
  if (authority.find('@') != std::string_view::npos ||
      address.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string host = ascii_lower(authority.substr(0, authority.find(':')));
  if (host.empty()) return std::nullopt;

  if (!is_loopback_host(host) && (scheme != "https" || !on_any_brand_domain(host))) {
    return std::nullopt;
  }
  return std::string(address);
}

bool api_base_matches_brand(std::optional<std::string_view> brand, std::string_view text) {
  if (!brand) return true;
  const std::string id = ascii_lower(trim_white_space(*brand));
  if (id.empty()) return true;
  if (std::ranges::find(kBrandIds, id) == kBrandIds.end()) return true;

  std::string_view rest = text;
  if (const std::size_t sep = rest.find("://"); sep != std::string_view::npos) {
    rest.remove_prefix(sep + 3);
    rest = rest.substr(0, rest.find("://"));
  }
  const std::string host = ascii_lower(rest.substr(0, rest.find_first_of(":/?#")));
  if (is_loopback_host(host)) return true;
  return on_domain(host, brand_domain(id));
}

}  // namespace hub::base
