#include <gtest/gtest.h>

#include "core/vision/detect_worker.hpp"
#include "core/vision/test/worker_rig.hpp"

namespace hub::vision {
namespace {

using namespace std::chrono_literals;
using hub::testing::wait_until;
using test::find_action;
using test::StepCall;

class Reconcile : public test::WorkerRig {
 protected:
  void SetUp() override { use({&camera_offline_descriptor()}); }

  // Runs one reconcile and waits until `live` workers sleep on the clock.
  void reconcile(std::vector<WorkerPlan> plans, std::size_t live) {
    runtime_.block_on(reconcile_detect_workers(std::move(plans), detect_, env_));
    clock_.wait_for_sleepers(live);
  }
  static WorkerPlan with(const std::string& camera, const std::string& fingerprint,
                         std::optional<std::string> nvr = std::nullopt,
                         const std::string& org = "org-1") {
    WorkerPlan s = plan(camera);
    s.fingerprint = fingerprint;
    s.nvr_key = std::move(nvr);
    s.organization_id = org;
    return s;
  }
  std::map<std::string, WorkerHandle> handles() { return *detect_->workers.read_blocking(); }
  static bool ended(const WorkerHandle& h) {
    return h.stop->load() && wait_until([&] { return h.task.is_finished(); });
  }
};

TEST_F(Reconcile, KeepsReplacesAndStopsWorkersAndLiftsPausesOnlyOnAChange) {
  save_paused_detectors(
      *detect_, {"cam-1|camera_offline", "cam-10|camera_offline", "cam-2|camera_occlusion"});
  reconcile({with("cam-1", "a"), with("cam-2", "a")}, 2);
  const auto first = handles();
  ASSERT_EQ(first.size(), 2U);
  EXPECT_TRUE(pump_started("cam-1"));
  EXPECT_TRUE(pump_started("cam-2"));

  // Same fingerprints: the same workers, the pauses untouched.
  reconcile({with("cam-1", "a"), with("cam-2", "a")}, 2);
  auto now = handles();
  EXPECT_EQ(now.at("cam-1").stop, first.at("cam-1").stop);
  EXPECT_EQ(now.at("cam-2").stop, first.at("cam-2").stop);
  EXPECT_EQ(load_paused_detectors(*detect_).size(), 3U);

  // A changed fingerprint restarts that camera only and lifts its pauses, not cam-10's.
  reconcile({with("cam-1", "b"), with("cam-2", "a")}, 2);
  now = handles();
  EXPECT_NE(now.at("cam-1").stop, first.at("cam-1").stop);
  EXPECT_EQ(now.at("cam-1").fingerprint, "b");
  EXPECT_FALSE(now.at("cam-1").stop->load());
  EXPECT_TRUE(ended(first.at("cam-1")));
  EXPECT_EQ(now.at("cam-2").stop, first.at("cam-2").stop);
  EXPECT_EQ(load_paused_detectors(*detect_),
            (std::vector<std::string>{"cam-10|camera_offline", "cam-2|camera_occlusion"}));

  // A camera that leaves loses its worker and keeps its pauses.
  reconcile({with("cam-1", "b")}, 1);
  now = handles();
  EXPECT_FALSE(now.contains("cam-2"));
  EXPECT_TRUE(ended(first.at("cam-2")));
  EXPECT_EQ(load_paused_detectors(*detect_).size(), 2U);

  const WorkerHandle last = now.at("cam-1");
  reconcile({}, 0);
  EXPECT_TRUE(handles().empty());
  EXPECT_TRUE(ended(last));
}

TEST_F(Reconcile, ASecondPlanOfOneCameraIsComparedWithTheFirst) {
  save_paused_detectors(*detect_, {"cam-1|camera_offline"});
  reconcile({with("cam-1", "a"), with("cam-1", "a")}, 1);
  EXPECT_EQ(load_paused_detectors(*detect_).size(), 1U);
  const WorkerHandle kept = handles().at("cam-1");

  reconcile({with("cam-1", "a"), with("cam-1", "b")}, 1);
  const auto now = handles();
  ASSERT_EQ(now.size(), 1U);
  EXPECT_EQ(now.at("cam-1").fingerprint, "b");
  EXPECT_TRUE(ended(kept));
  EXPECT_TRUE(load_paused_detectors(*detect_).empty());
}

TEST_F(Reconcile, AWorkerThatEndedByItselfKeepsItsEntry) {
  auto env = std::make_shared<WorkerEnv>(*env_);
  env->build_slots = [](const WorkerPlan&) { return std::vector<DetectorSlot>{}; };
  env_ = env;
  reconcile({with("cam-1", "a")}, 0);
  const WorkerHandle h = handles().at("cam-1");
  ASSERT_TRUE(wait_until([&] { return h.task.is_finished(); }));
  reconcile({with("cam-1", "a")}, 0);
  EXPECT_EQ(handles().at("cam-1").stop, h.stop);
  EXPECT_FALSE(pump_started("cam-1"));
}

TEST_F(Reconcile, CountsTheCamerasOfEachRecorder) {
  const std::string nvr = "nvr:10.0.0.5";
  reconcile({with("c1", "a", nvr), with("c2", "a", nvr), with("c3", "a", nvr), with("c4", "a"),
             with("c5", "a", nvr, "org-2")},
            5);
  using Counts = std::map<std::string, std::uint64_t, std::less<>>;
  const Counts want{{"org-1|" + nvr, 3}, {"org-2|" + nvr, 1}};
  EXPECT_EQ(detect_->nvr_book.read_blocking()->expected_cameras, want);
  reconcile({}, 0);
  EXPECT_EQ(detect_->nvr_book.read_blocking()->expected_cameras, want);
}

// A camera that leaves the coverage while offline must not hold its recorder down for ever.
TEST_F(Reconcile, ACameraThatLeavesWhileOfflineNoLongerCountsForItsRecorder) {
  const std::string nvr = "nvr:10.0.0.5";
  const std::string book_key = "org-1|" + nvr;
  for (const char* id : {"cam-a", "cam-b", "cam-c"}) script_->set(id, "camera_offline", true);
  reconcile({with("cam-a", "a", nvr), with("cam-b", "a", nvr), with("cam-c", "a", nvr)}, 3);
  tick(1000ms, 3);
  EXPECT_EQ(detect_->nvr_book.read_blocking()->offline_since.at(book_key).size(), 3U);
  ASSERT_FALSE(calls_for("nvr_offline").empty());

  reconcile({with("cam-a", "a", nvr), with("cam-b", "a", nvr)}, 2);
  {
    auto book = detect_->nvr_book.read_blocking();
    EXPECT_FALSE(book->offline_since.at(book_key).contains("cam-c"));
    EXPECT_EQ(book->expected_cameras.at(book_key), 2U);
  }
  // The two that stay come back; the recorder event recovers.
  script_->set("cam-a", "camera_offline", false);
  script_->set("cam-b", "camera_offline", false);
  bool recovered = false;
  for (int i = 0; i < 15 && !recovered; ++i) {
    tick(1000ms, 2);
    for (const StepCall& c : calls_for("nvr_offline")) {
      if (find_action<action::Recovered>(c.actions)) recovered = true;
    }
  }
  EXPECT_TRUE(recovered);
  EXPECT_TRUE(detect_->nvr_book.read_blocking()->offline_since.at(book_key).empty());
}

}  // namespace
}  // namespace hub::vision
