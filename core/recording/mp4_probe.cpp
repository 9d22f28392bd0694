/*
 * Works out the playing time and frame count of an MP4 by walking its top-level box headers and
 * loading the bodies of moov and moof; the media data in mdat is not read. probe_mp4 takes the
 * video track's id and clock from the first moov, then either sums the fragments that carry that
 * id or uses the totals in the moov. Times stay whole ticks of the track's timescale until the
 * final division.
 */
#include "core/recording/mp4_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>
#include <string_view>
#include <vector>

namespace hub::recording {
namespace {

// Boxes read whole; real ones are a few KiB, a bigger one is no recording of ours.
constexpr std::uint64_t kMaxReadBox = std::uint64_t{64} << 20;

// Closes the descriptor on every return path of probe_mp4. A negative value from a failed open is
// held but not closed, and copying is deleted because two owners would close the same number
// twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Fills all of `out` or fails. pread may return fewer bytes than asked for, so the loop goes on at
// `at + done`; a return of 0 means the file ended first.
bool read_at(int fd, std::uint64_t at, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(at + done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Big-endian fields of a box body, every read bounds-checked.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}
  // Failure sticks: after one overrun left() is 0 and further reads give 0, so a caller can do
  // several reads in a row and test ok() once at the end.
  bool ok() const { return ok_; }
  std::size_t left() const { return ok_ ? d_.size() - at_ : 0; }
  void skip(std::size_t n) {
    if (left() < n) ok_ = false;
    at_ += ok_ ? n : 0;
  }
  std::uint64_t u(std::size_t bytes) {
    if (left() < bytes) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    // Each byte pushes the earlier ones up by 8 bits: 00 00 02 00 gives 512.
    for (std::size_t i = 0; i < bytes; ++i) v = v << 8 | d_[at_ + i];
    at_ += bytes;
    return v;
  }
  std::span<const std::uint8_t> rest() const { return ok_ ? d_.subspan(at_) : d_.subspan(0, 0); }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// Both views point into the buffer given to children(), so that buffer must outlive the box.
struct Box {
  std::string_view type;
  std::span<const std::uint8_t> body;
};

// The child boxes of a container body; stops at the first one that does not fit.
std::vector<Box> children(std::span<const std::uint8_t> body) {
  std::vector<Box> out;
  std::size_t at = 0;
  while (body.size() - at >= 8) {
    Reader r(body.subspan(at));
    std::uint64_t size = r.u(4);
    const auto* type = reinterpret_cast<const char*>(body.data() + at + 4);
    r.skip(4);
    std::size_t header = 8;
    // A 32-bit size of 1 means that the real size follows the type as 64 bits; 0 means that the
    // box runs to the end of its parent.
    if (size == 1) {
      size = r.u(8);
      header = 16;
    } else if (size == 0) {
      size = body.size() - at;
    }
    // The size includes the header, so 24 with an 8-byte header leaves a body of 16. A size below
    // the header would make that subtraction wrap, and one beyond the remaining bytes would break
    // the loop's `body.size() - at`.
    if (!r.ok() || size < header || size > body.size() - at) break;
    out.push_back({std::string_view(type, 4), body.subspan(at + header, size - header)});
    at += size;
  }
  return out;
}

// The result points into `boxes`, so callers keep the list in a local variable while they use it.
const Box* find(const std::vector<Box>& boxes, std::string_view type) {
  for (const Box& b : boxes) {
    if (b.type == type) return &b;
  }
  return nullptr;
}

struct Track {
  std::uint32_t id = 0;
  std::uint64_t timescale = 0;
  std::uint64_t duration = 0;
  std::uint64_t samples = 0;
  std::uint64_t default_duration = 0;  // trex
};

// The first video track of a moov (its id, clock, plain-MP4 duration and frame count).
std::optional<Track> video_track(std::span<const std::uint8_t> moov) {
  const auto top = children(moov);
  for (const Box& trak : top) {
    if (trak.type != "trak") continue;
    const auto parts = children(trak.body);
    const Box* tkhd = find(parts, "tkhd");
    const Box* mdia = find(parts, "mdia");
    if (tkhd == nullptr || mdia == nullptr) continue;
    const auto media = children(mdia->body);
    const Box* hdlr = find(media, "hdlr");
    const Box* mdhd = find(media, "mdhd");
    // The handler type is read from bytes 8 to 11 of the body, hence the minimum of 12.
    if (hdlr == nullptr || mdhd == nullptr || hdlr->body.size() < 12) continue;
    if (std::string_view(reinterpret_cast<const char*>(hdlr->body.data() + 8), 4) != "vide") {
      continue;
    }
    Track t;
    Reader th(tkhd->body);
    const auto tkhd_version = th.u(1);
    // After the version byte come 3 flag bytes and two timestamps of 4 bytes each, or 8 in version
    // 1. The skip is therefore 11 or 19 bytes and ends at the track id; mdhd below has the same
    // start, with the timescale next.
    th.skip(3 + (tkhd_version == 1 ? 16 : 8));
    t.id = static_cast<std::uint32_t>(th.u(4));
    Reader mh(mdhd->body);
    const auto mdhd_version = mh.u(1);
    mh.skip(3 + (mdhd_version == 1 ? 16 : 8));
    t.timescale = mh.u(4);
    t.duration = mh.u(mdhd_version == 1 ? 8 : 4);
    // A timescale of 0 is refused here because probe_mp4 divides by it.
    if (!th.ok() || !mh.ok() || t.timescale == 0) return std::nullopt;
    if (const Box* minf = find(media, "minf")) {
      const auto info = children(minf->body);
      if (const Box* stbl = find(info, "stbl")) {
        const auto table = children(stbl->body);
        if (const Box* stsz = find(table, "stsz")) {
          Reader sz(stsz->body);
          // Passes version, flags and the common sample size to reach the frame count.
          sz.skip(8);
          t.samples = sz.u(4);
        }
      }
    }
    if (const Box* mvex = find(top, "mvex")) {
      for (const Box& trex : children(mvex->body)) {
        Reader tr(trex.body);
        tr.skip(4);
        if (trex.type == "trex" && tr.u(4) == t.id) {
          tr.skip(4);
          t.default_duration = tr.u(4);
        }
      }
    }
    return t;
  }
  return std::nullopt;
}

// Frames and media time the fragment holds for `track`.
std::pair<std::uint64_t, std::uint64_t> fragment_time(std::span<const std::uint8_t> moof,
                                                      const Track& track) {
  std::uint64_t frames = 0, time = 0;
  for (const Box& traf : children(moof)) {
    if (traf.type != "traf") continue;
    const auto parts = children(traf.body);
    const Box* tfhd = find(parts, "tfhd");
    if (tfhd == nullptr) continue;
    Reader h(tfhd->body);
    const auto flags = h.u(4) & 0xFFFFFF;
    if (h.u(4) != track.id) continue;
    // Optional fields are stored in flag order, so the base data offset (0x1) and the description
    // index (0x2) must be passed before the default duration (0x8). Flags 0x9 skip 8 bytes and
    // then read the duration; without 0x8 the trex value applies.
    h.skip((flags & 0x1 ? 8 : 0) + (flags & 0x2 ? 4 : 0));
    const std::uint64_t fallback = flags & 0x8 ? h.u(4) : track.default_duration;
    if (!h.ok()) continue;
    for (const Box& trun : parts) {
      if (trun.type != "trun") continue;
      Reader r(trun.body);
      const auto tflags = r.u(4) & 0xFFFFFF;
      const auto count = r.u(4);
      r.skip((tflags & 0x1 ? 4 : 0) + (tflags & 0x4 ? 4 : 0));
      // Bytes per sample entry: duration, size, flags and composition offset, each present when
      // its flag is set. Flags 0x300 give 8.
      const std::size_t each = (tflags & 0x100 ? 4 : 0) + (tflags & 0x200 ? 4 : 0) +
                               (tflags & 0x400 ? 4 : 0) + (tflags & 0x800 ? 4 : 0);
      // The count comes from the file, so it is held against the entries that fit: with 8 bytes
      // each and 80 left, at most 10. Testing for 0 first avoids a division by zero.
      if (!r.ok() || (each != 0 && count > r.left() / each)) continue;
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t d = tflags & 0x100 ? r.u(4) : fallback;
        r.skip(each - (tflags & 0x100 ? 4 : 0));
        time += d;
      }
      frames += count;
    }
  }
  return {frames, time};
}

struct TopBox {
  std::string type;
  std::uint64_t at = 0;      // of its body
  std::uint64_t length = 0;  // of its body
  bool whole = false;        // all of it is in the file
};

std::vector<TopBox> top_boxes(int fd, std::uint64_t file_size) {
  std::vector<TopBox> out;
  std::uint64_t at = 0;
  while (file_size - at >= 8) {
    std::uint8_t head[16];
    if (!read_at(fd, at, std::span(head, 8))) break;
    Reader r(std::span<const std::uint8_t>(head, 8));
    std::uint64_t size = r.u(4);
    std::uint64_t header = 8;
    if (size == 1) {
      if (file_size - at < 16 || !read_at(fd, at + 8, std::span(head + 8, 8))) break;
      size = Reader(std::span<const std::uint8_t>(head + 8, 8)).u(8);
      header = 16;
    } else if (size == 0) {
      size = file_size - at;
    }
    // A size smaller than its own header would stop `at` from moving past the box and make the
    // body length wrap.
    if (size < header) break;
    TopBox b{std::string(reinterpret_cast<const char*>(head + 4), 4), at + header, size - header,
             size <= file_size - at};
    out.push_back(b);
    // A box running past the end of the file is still listed, so that probe_mp4 can see a torn
    // mdat, but nothing after it can be located.
    if (!b.whole) break;
    at += size;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> body_of(int fd, const TopBox& b) {
  // The length is tested before the buffer is allocated, so a damaged size field cannot ask for
  // more than kMaxReadBox.
  if (!b.whole || b.length > kMaxReadBox) return std::nullopt;
  std::vector<std::uint8_t> body(b.length);
  if (!read_at(fd, b.at, body)) return std::nullopt;
  return body;
}

}  // namespace

std::optional<Mp4Probe> probe_mp4(const std::filesystem::path& file) {
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto boxes = top_boxes(fd.get(), static_cast<std::uint64_t>(st.st_size));
  if (boxes.empty() || boxes.front().type != "ftyp") return std::nullopt;
  std::optional<Track> track;
  for (const TopBox& b : boxes) {
    if (b.type != "moov") continue;
    if (auto body = body_of(fd.get(), b)) track = video_track(*body);
    // Only the first moov counts, even when it cannot be read.
    break;
  }
  if (!track) return std::nullopt;

  Mp4Probe probe;
  bool plain_data = false;
  std::uint64_t time = 0;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (boxes[i].type == "mdat") plain_data = plain_data || boxes[i].whole;
    if (boxes[i].type != "moof") continue;
    probe.fragmented = true;
    // A fragment counts once its data has been written out whole behind it.
    if (i + 1 >= boxes.size() || boxes[i + 1].type != "mdat" || !boxes[i + 1].whole) break;
    const auto body = body_of(fd.get(), boxes[i]);
    if (!body) break;
    const auto [frames, t] = fragment_time(*body, *track);
    probe.samples += frames;
    time += t;
  }
  // The totals in the moov are used only when no moof was seen. A fragmented file without one
  // complete fragment keeps a time of 0 and is refused below.
  if (!probe.fragmented) {
    if (!plain_data) return std::nullopt;
    time = track->duration;
    probe.samples = track->samples;
  }
  if (time == 0) return std::nullopt;
  // 1,080,000 ticks at a timescale of 90,000 give 12 seconds.
  probe.seconds = static_cast<double>(time) / static_cast<double>(track->timescale);
  return probe;
}

}  // namespace hub::recording
