/*
 * Reads a release manifest and answers whether it offers something newer than the running version,
 * which earlier version it names for rollback, and how a publication time is written out. Version
 * order follows semantic versioning, and a version that does not parse gives no order at all
 * instead of a guess. JSON is read through small lookups that return null or nullopt on a missing
 * key or wrong type, so malformed input ends in an error text or an empty result.
 */
#include "core/update/release.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace hub::update {

namespace {

// The pre-release parts are views into the parsed string, which must outlive this struct. Build
// metadata is checked but not kept, as it has no part in the order.
struct SemVer {
  std::uint64_t core[3] = {0, 0, 0};
  std::vector<std::string_view> pre;
};

bool is_number(std::string_view s) {
  // At most 18 digits keeps the value below 10^18, so stoull cannot overflow 64 bits. "0" passes,
  // "01" does not.
  if (s.empty() || (s.size() > 1 && s[0] == '0') || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty parts are kept, so "a..b" gives "a", "" and "b", and the callers' checks can refuse them.
// The result has at least one part, even for empty input.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::optional<SemVer> parse_semver(std::string_view s) {
  // Build metadata goes first because it may contain a dash: in "1.0.0+a-b" that dash does not
  // begin a pre-release.
  if (const auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto part : split(s.substr(plus + 1), '.')) {
      if (!is_identifier(part)) return std::nullopt;
    }
    s = s.substr(0, plus);
  }
  SemVer v;
  // Only the first dash separates; later ones belong to the identifier, so "1.0.0-rc-1" has the
  // single part "rc-1".
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = split(s.substr(dash + 1), '.');
    for (auto part : v.pre) {
      if (!is_identifier(part)) return std::nullopt;
      // compare_identifier orders numbers by their length, which holds only without leading zeros.
      if (part.size() > 1 && part[0] == '0' && part.find_first_not_of("0123456789") == part.npos) {
        return std::nullopt;
      }
    }
    s = s.substr(0, dash);
  }
  const auto parts = split(s, '.');
  if (parts.size() != 3) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (!is_number(parts[i])) return std::nullopt;
    v.core[i] = std::stoull(std::string(parts[i]));
  }
  return v;
}

int compare_identifier(std::string_view a, std::string_view b) {
  const bool na = a.find_first_not_of("0123456789") == a.npos;
  const bool nb = b.find_first_not_of("0123456789") == b.npos;
  if (na && nb) {
    // A longer number is the larger one, so 9 comes before 10 without conversion or overflow.
    // Equal lengths fall through to the byte comparison, which then matches the numeric order.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (na != nb) {
    // A purely numeric identifier comes before one with letters or dashes.
    return na ? -1 : 1;
  }
  return a < b ? -1 : (a == b ? 0 : 1);
}

// The pointer refers into `j` and is valid only while that document lives.
const nlohmann::json* member(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> text_at(const nlohmann::json& j, std::string_view key) {
  const auto* m = member(j, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

const nlohmann::json* platform_entry(const nlohmann::json& j, std::string_view platform) {
  const auto* platforms = member(j, "platforms");
  return platforms == nullptr ? nullptr : member(*platforms, platform);
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse_semver(a), vb = parse_semver(b);
  if (!va || !vb) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  }
  if (va->pre.empty() || vb->pre.empty()) {
    if (va->pre.empty() == vb->pre.empty()) return 0;
    return va->pre.empty() ? 1 : -1;  // a pre-release comes before its release
  }
  // The first differing part decides: "rc.2" comes before "rc.10", because 2 and 10 are compared
  // as numbers.
  for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i) {
    if (const int c = compare_identifier(va->pre[i], vb->pre[i]); c != 0) return c;
  }
  // All shared parts are equal here, so the shorter list comes first: "rc" before "rc.1".
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

std::expected<std::optional<Release>, std::string> release_from_manifest(
    std::string_view manifest, std::string_view running, std::string_view platform) {
  // With exceptions turned off, a syntax error gives a discarded value, which is tested below.
  const auto j = nlohmann::json::parse(manifest, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return std::unexpected(std::string("the release manifest is not a JSON object"));
  }
  auto version = text_at(j, "version");
  if (!version) return std::unexpected(std::string("the release manifest has no version"));
  const auto order = compare_versions(*version, running);
  // Also reached when `running` is not a valid version, as either side can leave the order empty.
  if (!order) return std::unexpected(std::string("the release manifest's version is not valid"));
  // Returns before the bundle lookup, so a manifest that is not newer needs no entry for this
  // platform.
  if (*order <= 0) return std::optional<Release>{};
  const auto* entry = platform_entry(j, platform);
  auto url = entry ? text_at(*entry, "url") : std::nullopt;
  auto signature = entry ? text_at(*entry, "signature") : std::nullopt;
  if (!url || !signature) {
    return std::unexpected(fmt::format("the release manifest has no bundle for {}", platform));
  }
  Release r{*version, text_at(j, "notes"), std::nullopt, std::move(*url), std::move(*signature)};
  // A missing or null date is allowed; one that is present but unreadable fails the whole
  // manifest.
  if (const auto* date = member(j, "pub_date"); date != nullptr && !date->is_null()) {
    const auto parsed =
        date->is_string() ? base::parse_rfc3339(date->get<std::string>()) : std::nullopt;
    if (!parsed)
      return std::unexpected(std::string("the release manifest's pub_date is not valid"));
    r.pub_date = parsed;
  }
  return std::optional<Release>(std::move(r));
}

std::optional<RollbackEntry> rollback_from_manifest(std::string_view manifest,
                                                    std::string_view platform) {
  const auto j = nlohmann::json::parse(manifest, nullptr, false);
  const auto* rollback = j.is_discarded() ? nullptr : member(j, "rollback");
  if (rollback == nullptr) return std::nullopt;
  auto version = text_at(*rollback, "version");
  const auto* entry = platform_entry(*rollback, platform);
  auto url = entry ? text_at(*entry, "url") : std::nullopt;
  if (!version || !url) return std::nullopt;
  // `entry` is non-null here because `url` was found in it. The signature may be missing, and the
  // entry is still returned.
  return RollbackEntry{std::move(*version), std::move(*url), text_at(*entry, "signature")};
}

std::string publication_text(const base::Rfc3339Time& t) {
  using namespace std::chrono;
  const auto local = t.instant + seconds{t.offset_seconds};
  // floor rounds towards the past, so the time of day stays non-negative even before 1970.
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss time{local - day};
  // Trailing zeros are then dropped down to one digit: half a second gives "5", a whole second
  // "0".
  std::string fraction = fmt::format("{:09}", time.subseconds().count());
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // The sign is printed separately, so the divisions work on the absolute offset: -12600 seconds
  // becomes "-03:30:00".
  const int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", int{date.year()},
                     unsigned{date.month()}, unsigned{date.day()}, time.hours().count(),
                     time.minutes().count(), time.seconds().count(), fraction,
                     t.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60, off % 60);
}

}  // namespace hub::update
