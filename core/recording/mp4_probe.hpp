#pragma once
// A cheap readability check of a recorded MP4 file from its box structure alone (no decoding):
// what a join may take, and how long it plays.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace hub::recording {

struct Mp4Probe {
  double seconds = 0;         // media time of its video track
  std::uint64_t samples = 0;  // frames of that track
  bool fragmented = false;
  // The mean time between frames (0 without frames).
  double frame_interval() const {
    return samples == 0 ? 0 : seconds / static_cast<double>(samples);
  }
};

// ftyp, a moov with a video track, and then either a complete mdat (plain MP4) or complete
// moof + mdat pairs (fragmented; a fragment torn off by a killed writer is not counted). None
// when any of that is missing or the track holds no media time, as in the plain file of a
// killed writer, which never got its moov.
std::optional<Mp4Probe> probe_mp4(const std::filesystem::path& file);

}  // namespace hub::recording
