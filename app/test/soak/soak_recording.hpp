#pragma once
// Recording switched off and on as a station's settings do it: the packing-video switch saved
// into config.toml the way the settings command saves it, and the hub stopped and started on
// it, since the hub reads its configuration when it starts. Each switch is checked in the
// segment folder: the segment cut at it plays, nothing is written while recording is off, and
// no segment is lost or written over across it.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/test/soak/soak_tally.hpp"
#include "app/test/soak/station_hub.hpp"

namespace hub::soak {

// Segment file name -> size.
using SegmentSizes = std::map<std::string, std::uintmax_t>;
SegmentSizes list_segment_sizes(const std::filesystem::path& dir);
// ffprobe reads the file as a container with a duration.
bool ffprobe_reads(const std::filesystem::path& file);

class RecordingSwitch {
 public:
  // Points this process at the hub's data directory, for the configuration's sealed values:
  // construct it before the driver's threads start.
  RecordingSwitch(StationHub& hub, std::filesystem::path segments);

  // Saves the switch and restarts the hub on it, at `minute` of the soak; false when the hub
  // did not come back.
  bool set(bool on, double minute);
  // Minutes with recording switched on, from minute 0 to `minute`.
  double minutes_on(double minute) const;
  // The switches and what their checks found.
  void collect(Tally& t) const;

 private:
  bool save_switch(bool on);
  void check_cut(const SegmentSizes& before, const SegmentSizes& after);

  StationHub& hub_;
  std::filesystem::path segments_;
  bool on_ = true;
  std::vector<std::pair<double, bool>> changes_;  // minute, switched on
  SegmentSizes at_off_;                           // the folder as the switch off left it
  long switches_ = 0, cut_ = 0, cut_readable_ = 0;
  std::vector<std::string> problems_;
};

}  // namespace hub::soak
