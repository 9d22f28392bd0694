#pragma once
// Two vision cameras on RTSP test servers whose pictures turn to a covered lens and back on a
// schedule, registered for the hub in the cloud with occlusion detection; and the count of the
// detector events: raised (seen in the hub's outbox, or uploaded before a look saw them),
// delivered to the cloud, still queued, replaced in the queue by a newer update of their event,
// dropped by the outbox's cap (its warning in the hub's log) and lost.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/test/soak/soak_tally.hpp"
#include "app/test/soak/vision_ledger.hpp"
#include "core/base/config.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/rtsp_server.hpp"

namespace hub::soak {

class VisionCameras {
 public:
  // `phase`: how long each picture lasts; a covered one must outlast the detector's
  // persistence, and few enough of them fit in an hour for the event-rate guard.
  VisionCameras(boost::asio::any_io_executor ex, std::chrono::seconds phase);
  // Empty when both cameras serve, else why not.
  std::string error() const;
  // The vision section of the hub: on, with a short ring.
  static void configure(hub::base::HubConfig& config);
  // The cameras' rows for the hub's row, and the tables the vision feeds use.
  void register_for(hub::testing::FakeCloud& cloud, const std::string& hub_row) const;
  // Notes the entries of the outbox file (at most twice a second).
  void watch(const std::filesystem::path& outbox);
  // The events as the run leaves them; `after`: when the faults had settled.
  void collect(const hub::testing::FakeCloud& cloud, const std::filesystem::path& outbox,
               const std::filesystem::path& log_dir, std::chrono::system_clock::time_point after,
               Tally& t);

  using Event = VisionEvent;

 private:
  std::vector<std::unique_ptr<hub::testing::RtspTestServer>> cameras_;
  std::map<std::string, QueuedVision> seen_;  // by entry id
  std::chrono::steady_clock::time_point next_look_{}, last_look_{};
};

}  // namespace hub::soak
