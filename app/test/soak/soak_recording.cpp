/*
 * Turns recording on and off in a running hub during a soak test and checks on disk that no
 * segment suffers from it. Each change stops the hub, rewrites the config and starts the hub
 * again, with the segment directory listed before and after so the listings can be compared.
 * Failed checks don't end the run: they gather as text in problems_, which collect() hands to the
 * tally along with the counters. The list of changes, with their minutes, also gives the total
 * recording time.
 */
#include "app/test/soak/soak_recording.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/base/config_file.hpp"
#include "core/rt/process.hpp"

namespace hub::soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A directory that can't be opened gives an empty result rather than an exception, and a segment
// whose size can't be read is listed with size 0.
SegmentSizes list_segment_sizes(const fs::path& dir) {
  SegmentSizes out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("seg-") || e.path().extension() != ".mp4") continue;
    std::error_code size_ec;
    const auto size = fs::file_size(e.path(), size_ec);
    out[name] = size_ec ? 0 : size;
  }
  return out;
}

bool ffprobe_reads(const fs::path& file) {
  const auto r = hub::rt::run_capture({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                       "-of", "default=nw=1:nk=1", file.string()},
                                      30s);
  if (!r || !r->status.success()) return false;
  try {
    return std::stod(r->out) > 0;
  } catch (const std::exception&) {
    return false;  // "N/A": no duration
  }
}

// The environment belongs to the whole process, so the last object constructed decides APPDATA for
// everything in it.
RecordingSwitch::RecordingSwitch(StationHub& hub, fs::path segments)
    : hub_(hub), segments_(std::move(segments)) {
  ::setenv("APPDATA", hub_.appdata().c_str(), 1);
}

bool RecordingSwitch::save_switch(bool on) {
  // What the packing-video settings command does: the switch set in the file as it is.
  auto config = hub::base::load_existing_hub_config();
  if (!config) {
    problems_.push_back("recording switch: config.toml not read: " + config.error());
    return false;
  }
  config->cratescope.enabled = on;
  if (auto saved = hub::base::save_hub_config(*config); !saved) {
    problems_.push_back("recording switch: config.toml not saved: " + saved.error());
    return false;
  }
  return true;
}

// The recorder's stop finishes the segment in hand: it plays, and the ones before it are kept.
void RecordingSwitch::check_cut(const SegmentSizes& before, const SegmentSizes& after) {
  // Growth is allowed, since the stop may still write to the open segment: 100 to 140 bytes
  // passes, 140 to 100 is reported.
  for (const auto& [name, size] : before) {
    const auto it = after.find(name);
    if (it == after.end() || it->second < size) {
      problems_.push_back(fmt::format("recording switch: {} lost or shortened at the stop", name));
    }
  }
  if (after.empty()) return;
  ++cut_;
  // Takes the last name in sort order as the segment just cut, so names must sort by time.
  const std::string& last = after.rbegin()->first;
  if (ffprobe_reads(segments_ / last)) {
    ++cut_readable_;
  } else {
    problems_.push_back(fmt::format("recording switch: the segment cut, {}, does not play", last));
  }
}

// Returns false only when the hub doesn't start again; other failures are just noted.
bool RecordingSwitch::set(bool on, double minute) {
  if (on == on_) return true;
  const SegmentSizes before = list_segment_sizes(segments_);
  // at_off_ holds the listing from the last switch-off, so any difference means files changed
  // while recording was off.
  if (on && before != at_off_) {
    problems_.push_back("recording switch: segments written or removed while recording was off");
  }
  const std::string stopped = hub_.stop();
  if (stopped != "exit code: 0") {
    problems_.push_back("recording switch: the hub stopped with " + stopped);
  }
  const SegmentSizes after = list_segment_sizes(segments_);
  if (!on) {
    check_cut(before, after);
    at_off_ = after;
  }
  save_switch(on);
  ++switches_;
  on_ = on;
  changes_.emplace_back(minute, on);
  if (!hub_.start()) {
    problems_.push_back("recording switch: the hub did not start again");
    return false;
  }
  if (!on) return true;
  // Switched on: a segment of its own within a few seconds, the earlier ones left as they were.
  bool started = false;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !started && std::chrono::steady_clock::now() < until;) {
    for (const auto& [name, size] : list_segment_sizes(segments_)) {
      started = started || !after.contains(name);
    }
    if (!started) std::this_thread::sleep_for(250ms);
  }
  if (!started) problems_.push_back("recording switch: no new segment 30 s after switching on");
  const SegmentSizes now = list_segment_sizes(segments_);
  // Sizes must match exactly here, as these segments were finished before the restart.
  for (const auto& [name, size] : after) {
    const auto it = now.find(name);
    if (it == now.end() || it->second != size) {
      problems_.push_back(fmt::format("recording switch: {} changed after switching on", name));
    }
  }
  return true;
}

// Counts from minute 0 with recording on. With off at 10 and on at 15, minute 20 gives 10 + (20 -
// 15) = 15.
double RecordingSwitch::minutes_on(double minute) const {
  double total = 0, since = 0;
  bool on = true;
  for (const auto& [at, switched_on] : changes_) {
    if (on && !switched_on) total += at - since;
    if (!on && switched_on) since = at;
    on = switched_on;
  }
  return on ? total + (minute - since) : total;
}

// Counters are overwritten but notes are appended, so a second call on the same tally would repeat
// the notes.
void RecordingSwitch::collect(Tally& t) const {
  t.recording_switches = switches_;
  t.segments_cut = cut_;
  t.segments_cut_readable = cut_readable_;
  for (const std::string& p : problems_) t.notes.push_back(p);
}

}  // namespace hub::soak
