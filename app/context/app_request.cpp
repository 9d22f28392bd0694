/*
 * Serves the page's files from a table of assets. serve_app_request turns the request into a path,
 * tries it and then three fallbacks, and builds a response with headers. An HTML page also passes
 * through page_policy, which puts nonces into the page and the same nonces into the
 * Content-Security-Policy header, so that body and that header belong together. The functions keep
 * no state between requests.
 */
#include "app/context/app_request.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <sstream>

#include "app/context/app_context.hpp"
#include "core/base/log.hpp"
#include "core/base/log_excerpt.hpp"
#include "core/platform/utf8.hpp"

namespace hub::context {
namespace {

spdlog::logger& lg() { return log::get("ternvale_lumarok"); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the percent sign: %41 gives 4*16+1 = 65, the letter A,
    // while %4 at the end or %zz is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  // Applied to the whole text, because one character may span several escapes: %E4%BB%93 is the
  // single character 仓.
  return platform::to_valid_utf8(out);
}

std::string_view content_type_of(std::string_view key) {
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".css")) return "text/css";
  if (key.ends_with(".js")) return "text/javascript";
  if (key.ends_with(".png")) return "image/png";
  if (key.ends_with(".svg")) return "image/svg+xml";
  if (key.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

std::vector<std::string> split_blanks(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

unsigned long long random_nonce() {
  unsigned long long n = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) n = 0;
  return n;
}

// Replaces each placeholder by a new nonce; returns the nonces made.
std::vector<std::string> fill_nonces(std::string& page, std::string_view placeholder,
                                     const std::function<unsigned long long()>& next) {
  std::vector<std::string> nonces;
  for (auto at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at)) {
    nonces.push_back(std::to_string(next()));
    page.replace(at, placeholder.size(), nonces.back());
    // Resumes behind the inserted digits, so each placeholder gets its own nonce and inserted text
    // is not scanned again.
    at += nonces.back().size();
  }
  return nonces;
}

}  // namespace

std::string AppResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

std::string page_policy(std::string_view policy, std::string& page,
                        const std::vector<CspHash>& hashes,
                        const std::function<unsigned long long()>& next_nonce) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  std::size_t start = 0;
  // The bound includes policy.size(): after a trailing semicolon start equals the size, substr
  // gives an empty piece and it is dropped. Without a semicolon end is the size, and start moves
  // past it to stop the loop.
  while (start <= policy.size()) {
    const auto end = std::min(policy.find(';', start), policy.size());
    const std::string piece = trim(policy.substr(start, end - start));
    if (!piece.empty()) {
      auto words = split_blanks(piece);
      Directive d{words.front(), {words.begin() + 1, words.end()}};
      directives.push_back(std::move(d));
    }
    start = end + 1;
  }
  const auto add = [&](std::string_view name, std::string_view placeholder, HashKind kind) {
    auto nonces = fill_nonces(page, placeholder, next_nonce);
    std::vector<std::string> own;
    for (const auto& h : hashes) {
      if (h.kind == kind) own.push_back(h.source);
    }
    // With no nonce and no hash of this kind the policy stays as it was, and no directive is
    // created.
    if (nonces.empty() && own.empty()) return;
    Directive* d = nullptr;
    for (auto& x : directives) {
      if (x.name == name) d = &x;
    }
    if (d == nullptr) d = &directives.emplace_back(Directive{std::string(name), {}});
    // A directive created here replaces the default-src fallback for its kind, so without 'self'
    // the page's own files would be blocked. One script placeholder filled with nonce 7 turns
    // script-src 'self' into script-src 'self' 'nonce-7'.
    if (std::find(d->sources.begin(), d->sources.end(), "'self'") == d->sources.end()) {
      d->sources.push_back("'self'");
    }
    for (const auto& n : nonces) d->sources.push_back("'nonce-" + n + "'");
    for (auto& h : own) d->sources.push_back(std::move(h));
  };
  add("script-src", kScriptNoncePlaceholder, HashKind::Script);
  add("style-src", kStyleNoncePlaceholder, HashKind::Style);
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

AppResponse serve_app_request(std::string_view request, std::span<const AssetEntry> table) {
  // Cut before decoding, so an encoded %3F stays part of the path and is not taken for the start
  // of a query.
  std::string_view raw = request.substr(0, request.find_first_of("?#"));
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  std::string key = asset_key(path);
  auto bytes = get_asset(key, table);
  // For settings the order is settings.html, settings/index.html, index.html. key follows the file
  // that was tried last, so the content type fits what is sent.
  for (const std::string& fallback :
       {path + ".html", path + "/index.html", std::string("index.html")}) {
    if (bytes) break;
    lg().debug("页面文件 {} 不存在，改用 {}", log::log_escaped(path), log::log_escaped(fallback));
    key = asset_key(fallback);
    bytes = get_asset(key, table);
  }
  AppResponse r;
  if (!bytes) {
    lg().error("页面文件 {} 不存在，index.html 也不存在", log::log_escaped(path));
    r.status = 500;
    r.content_type = "text/plain";
    r.body = "asset not found: " + path;
    return r;
  }
  r.body = std::move(*bytes);
  r.content_type = std::string(content_type_of(key));
  r.headers.emplace_back("Content-Type", r.content_type);
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
  if (key.ends_with(".html")) {
    r.body = platform::to_valid_utf8(r.body);
    // page_policy edits r.body in place, so the body is final only after this call.
    const auto csp = page_policy(app_context().csp, r.body, asset_csp_hashes(key), random_nonce);
    r.headers.emplace_back("Content-Security-Policy", csp);
  }
  return r;
}

}  // namespace hub::context
