#include "core/recording/segments.hpp"

#include <date/tz.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/platform/dir_changes.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/share_out.hpp"

namespace hub::recording {
namespace {

constexpr std::string_view kPrefix = "seg-";
constexpr std::string_view kSuffix = ".mp4";
constexpr std::uint64_t kBrokenBelow = 4096;
// "seg-" "%Y%m%dT%H%M%S" ".mp4"
constexpr std::size_t kStampLength = 15;
constexpr std::size_t kNameLength = kPrefix.size() + kStampLength + kSuffix.size();

// TZ when it names a zone of the database, else the system's zone; none without either.
const date::time_zone* local_zone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    try {
      return date::locate_zone(*tz == ':' ? tz + 1 : tz);
    } catch (const std::exception&) {
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool digits(std::string_view s, int& out) {
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// "%Y%m%dT%H%M%S" exactly, as a local wall-clock time.
std::optional<date::local_seconds> parse_local(std::string_view t) {
  if (t.size() != kStampLength || t[8] != 'T') return std::nullopt;
  int y, mo, d, h, mi, s;
  if (!digits(t.substr(0, 4), y) || !digits(t.substr(4, 2), mo) || !digits(t.substr(6, 2), d) ||
      !digits(t.substr(9, 2), h) || !digits(t.substr(11, 2), mi) || !digits(t.substr(13, 2), s)) {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{y}, date::month(static_cast<unsigned>(mo)),
                                 date::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return date::local_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

std::optional<SysTime> to_utc(date::local_seconds local, const date::local_info& info) {
  const auto at = [&](const date::sys_info& i) {
    return SysTime(local.time_since_epoch() - i.offset);
  };
  switch (info.result) {
    case date::local_info::unique:
      return at(info.first);
    case date::local_info::ambiguous:
      return std::min(at(info.first), at(info.second));
    default:
      return std::nullopt;
  }
}

std::optional<date::local_seconds> local_start(std::string_view name) {
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  return parse_local(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

std::optional<SysTime> to_utc(date::local_seconds local, const date::time_zone* zone) {
  if (zone == nullptr) return SysTime(local.time_since_epoch());
  return to_utc(local, zone->get_info(local));
}

std::optional<SysTime> parse_with(std::string_view name, const date::time_zone* zone) {
  auto local = local_start(name);
  if (!local) return std::nullopt;
  return to_utc(*local, zone);
}

// to_utc for the many names of one listing: it keeps the zone's last stretch between two
// transitions, since most names fall into the same one.
class ListingZone {
 public:
  explicit ListingZone(const date::time_zone* zone) : zone_(zone) {}

  std::optional<SysTime> start_of(std::string_view name) {
    auto local = local_start(name);
    if (!local) return std::nullopt;
    if (kept_ && *local >= from_ && *local < to_) {
      return SysTime(local->time_since_epoch() - offset_);
    }
    if (zone_ == nullptr) return SysTime(local->time_since_epoch());
    const date::local_info info = zone_->get_info(*local);
    keep(info);
    return to_utc(*local, info);
  }

 private:
  void keep(const date::local_info& info) {
    kept_ = false;
    if (info.result != date::local_info::unique) return;
    // Clear of the skipped and repeated local times beside each transition: no change of
    // offset has ever exceeded a day.
    constexpr date::days kMargin{2};
    const date::sys_info& i = info.first;
    from_ = date::local_seconds(i.begin.time_since_epoch() + i.offset) + kMargin;
    to_ = date::local_seconds(i.end.time_since_epoch() + i.offset) - kMargin;
    offset_ = i.offset;
    kept_ = from_ < to_;
  }

  const date::time_zone* zone_;
  bool kept_ = false;
  date::local_seconds from_{};
  date::local_seconds to_{};
  std::chrono::seconds offset_{};
};

SysTime mtime(const struct stat& st) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::optional<SysTime> parse_segment_start(std::string_view file_name) {
  return parse_with(file_name, local_zone());
}

namespace {

// A listed entry before it becomes a SegmentFile: segment names have one fixed length, so
// thousands of entries are sorted without moving strings, and the result is allocated once.
struct Entry {
  std::array<char, kNameLength + 1> name;  // NUL-terminated for the stat
  SysTime start;
  std::uint64_t size_bytes;
  SysTime modified;
  bool regular;
};

// Indexes of `entries` in start order, listing order among equal starts. Starts are whole
// seconds (a name carries no less), mostly of a span of days: a stable radix sort of their
// offsets from the earliest, a byte a pass for as many bytes as the span needs, takes a few
// passes where a comparison sort of thousands of keys takes many.
struct Key {
  std::uint64_t offset;
  std::uint32_t index;
};

const std::vector<Key>& start_order(const std::vector<Entry>& entries) {
  thread_local std::vector<Key> keys;
  thread_local std::vector<Key> spare;
  keys.clear();
  if (entries.empty()) return keys;
  SysTime earliest = entries.front().start;
  for (const Entry& e : entries) earliest = std::min(earliest, e.start);
  std::uint64_t widest = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto offset = static_cast<std::uint64_t>(
        std::chrono::floor<std::chrono::seconds>(entries[i].start - earliest).count());
    widest = std::max(widest, offset);
    keys.push_back({offset, static_cast<std::uint32_t>(i)});
  }
  spare.resize(keys.size());
  for (unsigned shift = 0; shift < 64 && (widest >> shift) != 0; shift += 8) {
    std::array<std::size_t, 257> at{};
    for (const Key& k : keys) ++at[((k.offset >> shift) & 0xFF) + 1];
    for (std::size_t b = 1; b < at.size(); ++b) at[b] += at[b - 1];
    for (const Key& k : keys) spare[at[(k.offset >> shift) & 0xFF]++] = k;
    keys.swap(spare);
  }
  return keys;
}

// Entries a stat job takes at a time, and the most pool jobs that help the caller: the stats
// are most of a listing's time, and each thread makes its share about as fast as one alone.
constexpr std::size_t kStatsPerTurn = 256;
constexpr std::size_t kStatHelpers = 3;

void stat_entries(int dir_fd, std::span<Entry> entries) {
  for (Entry& n : entries) {
    struct stat st {};
    n.regular =
        ::fstatat(dir_fd, n.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    if (!n.regular) continue;
    n.size_bytes = static_cast<std::uint64_t>(st.st_size);
    n.modified = mtime(st);
  }
}

// The entry of `name` before its stat; none when it is no segment name.
std::optional<Entry> named_entry(ListingZone& names, std::string_view name) {
  auto start = names.start_of(name);
  if (!start || name.size() != kNameLength) return std::nullopt;
  Entry n{};
  std::copy(name.begin(), name.end(), n.name.begin());
  n.name.back() = '\0';
  n.start = *start;
  return n;
}

// Reads `dir` in full into `entries`: its regular files named like segments, by start. False
// when the directory cannot be read.
bool read_in_full(const std::filesystem::path& dir, const date::time_zone* zone,
                  boost::asio::thread_pool* pool, std::vector<Entry>& entries) {
  entries.clear();
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return false;
  ListingZone names(zone);
  const int fd = ::dirfd(d.get());
  // Kept from one listing of this thread to the next: fresh buffers of a few hundred KB cost
  // a page fault for every 4 KB on each pass.
  thread_local std::vector<Entry> listed;
  listed.clear();
  while (const dirent* e = ::readdir(d.get())) {
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (auto n = named_entry(names, e->d_name)) listed.push_back(*n);
  }
  const std::span<Entry> all(listed);
  if (pool == nullptr || all.size() <= kStatsPerTurn) {
    stat_entries(fd, all);
  } else {
    const std::size_t turns = (all.size() + kStatsPerTurn - 1) / kStatsPerTurn;
    rt::share_out(*pool, turns, kStatHelpers, [&](std::size_t turn) {
      const std::size_t at = turn * kStatsPerTurn;
      stat_entries(fd, all.subspan(at, std::min(kStatsPerTurn, all.size() - at)));
    });
  }
  std::erase_if(listed, [](const Entry& n) { return !n.regular; });
  entries.reserve(listed.size());
  for (const Key& k : start_order(listed)) entries.push_back(listed[k.index]);
  return true;
}

bool earlier(const Entry& a, const Entry& b) {
  if (a.start != b.start) return a.start < b.start;
  return std::string_view(a.name.data()) < std::string_view(b.name.data());
}

// `entries` stat'ed again for the names in `changed`: a name that is now a regular file is
// put in or updated, any other is taken out. False when the directory cannot be opened.
bool restat(const std::filesystem::path& dir, const date::time_zone* zone,
            const std::unordered_set<std::string>& changed, std::vector<Entry>& entries) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ListingZone names(zone);
  for (const std::string& name : changed) {
    auto n = named_entry(names, name);
    if (!n) continue;
    stat_entries(fd, std::span(&*n, 1));
    const auto at = std::lower_bound(entries.begin(), entries.end(), *n, earlier);
    const bool listed = at != entries.end() && !earlier(*n, *at);
    if (n->regular && listed) {
      *at = *n;
    } else if (n->regular) {
      entries.insert(at, *n);
    } else if (listed) {
      entries.erase(at);
    }
  }
  ::close(fd);
  return true;
}

// Listings of watched directories, kept from one call to the next: a later call reads the
// change notices since and stats only the names they give, where a full read stats thousands
// of files every few seconds. A directory is read in full again when it was replaced, when
// notices were lost, when the zone of the names changed, and every few minutes for a change no
// notice reports (another machine's write to a network share, a write through a mapping).
class KeptListings {
 public:
  // Never destroyed: a listing may run on a pool thread until the process ends.
  static KeptListings& instance() {
    static KeptListings* kept = new KeptListings;
    return *kept;
  }

  template <typename Take>
  auto list(const std::filesystem::path& dir, boost::asio::thread_pool* pool, Take take) {
    const std::scoped_lock lock(m_);
    const date::time_zone* zone = local_zone();
    Kept* k = changes_ ? watched(dir) : nullptr;
    if (k == nullptr) {
      thread_local std::vector<Entry> once;
      read_in_full(dir, zone, pool, once);
      return take(std::span<const Entry>(once));
    }
    const auto now = std::chrono::steady_clock::now();
    if (k->zone != zone || now - k->read_at >= kReadInFullEvery) k->whole = true;
    if (k->whole) {
      // Notices of changes made during the read are taken on the next call.
      k->changed.clear();
      if (!read_in_full(dir, zone, pool, k->entries)) {
        forget(*k);
        return take(std::span<const Entry>());
      }
      k->whole = false;
      k->zone = zone;
      k->read_at = now;
    } else if (!k->changed.empty()) {
      if (!restat(dir, zone, k->changed, k->entries)) {
        forget(*k);
        return take(std::span<const Entry>());
      }
      k->changed.clear();
    }
    return take(std::span<const Entry>(k->entries));
  }

 private:
  struct Kept {
    int watch = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    const date::time_zone* zone = nullptr;
    std::vector<Entry> entries;  // by start
    std::unordered_set<std::string> changed;
    bool whole = true;
    std::chrono::steady_clock::time_point read_at;
    std::uint64_t used = 0;
  };
  static constexpr std::size_t kMostKept = 16;
  static constexpr std::size_t kMostChanged = 4096;
  static constexpr auto kReadInFullEvery = std::chrono::minutes(5);

  KeptListings() : changes_(platform::DirChanges::open()) {}

  void take_notices() {
    changes_->read([this](const platform::DirChanges::Notice& n) {
      if (!n.watch) {
        for (Kept& k : kept_) k.whole = true;
        return;
      }
      const auto k = std::ranges::find(kept_, *n.watch, &Kept::watch);
      if (k == kept_.end()) return;
      if (n.watch_gone) {
        kept_.erase(k);
      } else if (n.name.empty()) {
        k->whole = true;
      } else if (!k->whole) {
        k->changed.emplace(n.name);
        // A directory nobody listed for long: reading it again costs less than the names.
        if (k->changed.size() > kMostChanged) {
          k->whole = true;
          k->changed.clear();
        }
      }
    });
  }

  // The kept listing of `dir`, watched from now on when it was not; none when it cannot be.
  Kept* watched(const std::filesystem::path& dir) {
    // Before the directory is looked up: a watch the notices say is gone must not match a new
    // directory that took its inode number.
    take_notices();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    auto k = std::ranges::find_if(
        kept_, [&](const Kept& c) { return c.dev == st.st_dev && c.ino == st.st_ino; });
    if (k == kept_.end()) {
      const auto watch = changes_->watch(dir);
      if (!watch) return nullptr;
      k = std::ranges::find(kept_, *watch, &Kept::watch);
      if (k == kept_.end()) {
        if (kept_.size() >= kMostKept) forget(*std::ranges::min_element(kept_, {}, &Kept::used));
        k = kept_.insert(kept_.end(), Kept{});
        k->watch = *watch;
      }
      k->dev = st.st_dev;
      k->ino = st.st_ino;
      k->whole = true;
    }
    k->used = ++uses_;
    return &*k;
  }

  void forget(Kept& k) {
    changes_->unwatch(k.watch);
    std::erase_if(kept_, [&](const Kept& c) { return &c == &k; });
  }

  std::mutex m_;
  std::unique_ptr<platform::DirChanges> changes_;
  std::vector<Kept> kept_;
  std::uint64_t uses_ = 0;
};

std::vector<SegmentFile> segment_files(const std::filesystem::path& dir,
                                       std::span<const Entry> entries, bool with_paths) {
  std::vector<SegmentFile> out;
  // Each path is the directory text and the name in one buffer: `dir / name` splits the
  // whole path into components again for every one of thousands of entries.
  std::string joined = dir.native();
  if (!joined.empty() && joined.back() != '/') joined += '/';
  const std::size_t stem = joined.size();
  out.reserve(entries.size());
  for (const Entry& n : entries) {
    SegmentFile& s = out.emplace_back();
    s.file_name.assign(n.name.data(), kNameLength);
    if (with_paths) {
      joined.resize(stem);
      joined += s.file_name;
      s.path = joined;
    }
    s.size_bytes = n.size_bytes;
    s.start = n.start;
    s.modified = n.modified;
  }
  return out;
}

std::vector<SegmentFile> list_in(const std::filesystem::path& dir, bool with_paths,
                                 boost::asio::thread_pool* pool) {
  return KeptListings::instance().list(dir, pool, [&](std::span<const Entry> entries) {
    return segment_files(dir, entries, with_paths);
  });
}

}  // namespace

std::vector<SegmentFile> list_segments(const std::filesystem::path& dir) {
  return list_in(dir, true, nullptr);
}

std::vector<SegmentFile> list_segment_entries(const std::filesystem::path& dir) {
  return list_in(dir, false, nullptr);
}

std::vector<SegmentFile> list_segment_entries(const std::filesystem::path& dir,
                                              boost::asio::thread_pool& pool) {
  return list_in(dir, false, &pool);
}

boost::asio::awaitable<std::vector<SegmentFile>> list_segments_on(boost::asio::thread_pool* pool,
                                                                  std::filesystem::path dir) {
  if (pool == nullptr) co_return list_segments(dir);
  auto listing = [dir = std::move(dir)] { return list_segments(dir); };
  co_return co_await rt::spawn_blocking(*pool, std::move(listing));
}

std::chrono::nanoseconds wait_past_newest_segment(std::span<const SegmentFile> segments,
                                                  SysTime now) {
  // Any segment of this second, not only the newest: after the clock went back, an older one
  // may carry the name too.
  const SysTime second = std::chrono::floor<std::chrono::seconds>(now);
  const bool taken =
      std::ranges::any_of(segments, [&](const SegmentFile& s) { return s.start == second; });
  if (!taken) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(second + std::chrono::seconds(1) -
                                                              now);
}

bool is_broken_segment(const SegmentFile& segment, SysTime now, std::uint32_t segment_seconds) {
  return segment.size_bytes < kBrokenBelow && now > segment.modified &&
         now - segment.modified > std::chrono::seconds(segment_seconds);
}

std::vector<SegmentFile> usable_segments(std::span<const SegmentFile> segments, SysTime now,
                                         std::uint32_t segment_seconds) {
  std::vector<SegmentFile> out;
  for (const SegmentFile& s : segments) {
    if (!is_broken_segment(s, now, segment_seconds)) out.push_back(s);
  }
  return out;
}

SysTime segment_end_time(const SegmentFile& segment, const SegmentFile* next,
                         std::uint32_t segment_seconds) {
  if (next != nullptr) return next->start;
  const SysTime end = segment.start + std::chrono::seconds(segment_seconds);
  if (segment.start < segment.modified && segment.modified < end) return segment.modified;
  return end;
}

std::optional<std::pair<SegmentFile, double>> locate_segment_at(
    std::span<const SegmentFile> segments, SysTime t, std::uint32_t segment_seconds) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const SegmentFile* next = i + 1 < segments.size() ? &segments[i + 1] : nullptr;
    const SegmentFile& s = segments[i];
    if (s.start <= t && t < segment_end_time(s, next, segment_seconds)) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - s.start);
      return std::pair{s, static_cast<double>(ms.count()) / 1000.0};
    }
  }
  return std::nullopt;
}

RetentionPlan plan_retention(std::span<const SegmentFile> usable,
                             const std::unordered_set<std::string>& protected_names, SysTime now,
                             std::int64_t ring_hours, std::uint64_t cap_bytes,
                             std::uint32_t segment_seconds) {
  RetentionPlan plan;
  std::uint64_t total = 0;
  for (const SegmentFile& s : usable) {
    total += s.size_bytes;
    if (protected_names.contains(s.file_name)) plan.protected_bytes += s.size_bytes;
  }
  plan.over_cap_protected = plan.protected_bytes > cap_bytes;

  // The one written last, which is not the last by name once the clock went back: the segment
  // begun while it was ahead sorts after the one ffmpeg writes now.
  const SegmentFile* live = nullptr;
  for (const SegmentFile& s : usable) {
    if (live == nullptr || s.modified >= live->modified) live = &s;
  }
  if (live != nullptr && live->modified < now &&
      now - live->modified > std::chrono::seconds(segment_seconds)) {
    live = nullptr;
  }
  auto keeps = [&](const SegmentFile& s) {
    return &s == live || protected_names.contains(s.file_name);
  };
  auto lower = [&](std::uint64_t n) { total = n > total ? 0 : total - n; };

  std::optional<SysTime> cutoff;
  if (ring_hours >= 1) {
    // Whole hours between now and the earliest representable instant, without overflowing.
    using std::chrono::hours;
    const std::int64_t room = std::chrono::floor<hours>(now.time_since_epoch()).count() -
                              std::chrono::ceil<hours>(SysTime::min().time_since_epoch()).count();
    if (ring_hours < room) cutoff = now - hours(ring_hours);
  }
  if (cutoff) {
    for (const SegmentFile& s : usable) {
      if (s.start < *cutoff && !keeps(s)) {
        plan.delete_names.push_back(s.file_name);
        lower(s.size_bytes);
      }
    }
  }
  if (cap_bytes == 0) return plan;
  const std::size_t aged = plan.delete_names.size();
  for (const SegmentFile& s : usable) {
    if (total <= cap_bytes) break;
    if (keeps(s)) continue;
    const auto planned_end = plan.delete_names.begin() + static_cast<std::ptrdiff_t>(aged);
    if (std::find(plan.delete_names.begin(), planned_end, s.file_name) != planned_end) continue;
    plan.delete_names.push_back(s.file_name);
    lower(s.size_bytes);
  }
  return plan;
}

StorageEstimate estimate_recording_storage(const StorageEstimateInput& in) {
  StorageEstimate e;
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>({in.count, 20, in.sizes.size()}));
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += in.sizes[i];
  // All-zero samples (files just created) say nothing about the rate.
  if (in.segment_seconds != 0 && in.count >= 3 && sum > 0) {
    e.bytes_per_hour = static_cast<double>(sum) * 3600.0 /
                       (static_cast<double>(in.segment_seconds) * static_cast<double>(n));
    e.measured = true;
  } else {
    e.bytes_per_hour = static_cast<double>(in.width) * in.height * in.fps * 0.07 / 8.0 * 3600.0;
  }
  const double cap = static_cast<double>(in.cap_bytes);
  const double free = static_cast<double>(in.free_bytes);
  e.cap_nearly_full = in.cap_bytes != 0 && static_cast<double>(in.used_bytes) >= 0.85 * cap;
  const double bph = e.bytes_per_hour;
  if (!(bph > 0)) return e;
  const auto fits = [&](double hours) { return hours * bph <= cap && hours * bph <= free / 2.0; };
  e.recommended_ring_hours = 24;
  for (std::uint64_t h : {720, 336, 168, 72}) {
    if (fits(static_cast<double>(h))) {
      e.recommended_ring_hours = h;
      break;
    }
  }
  e.est_days_by_space = (free / 2.0) / (24.0 * bph);
  e.est_days_by_cap = cap / (24.0 * bph);
  e.low_space = !fits(24);
  const double ring = static_cast<double>(in.ring_hours);
  e.retention_unreachable = in.ring_hours > 0 && free < ring * bph;
  e.retention_unreachable_cap = in.ring_hours > 0 && cap < ring * bph;
  return e;
}

}  // namespace hub::recording
