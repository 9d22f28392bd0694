// A long camera outage with the cloud out of reach, and a stopped worker racing the
// reconcile's recorder-book clean-up: the detection runtime's real event step behind workers
// on a manual clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "core/vision/detect_worker.hpp"
#include "core/vision/test/worker_rig.hpp"

namespace hub::vision {
namespace {

using namespace std::chrono_literals;
using hub::testing::wait_until;

// Offline from its first run on, with the outage's length in its details as the real
// detector reports it: the details change at every tick.
class OutageDetector final : public Detector {
 public:
  OutageDetector(const DetectorDescriptor& d, rt::Clock& clock) : d_(d), clock_(clock) {}
  const DetectorDescriptor& descriptor() const override { return d_; }
  void configure(const nlohmann::json&) override {}
  std::vector<DetectorObservation> evaluate(const AnalysisFrame*,
                                            std::chrono::system_clock::time_point) override {
    if (!since_) since_ = clock_.now();
    DetectorObservation o;
    o.detector_id = d_.id;
    o.triggered = true;
    o.details = {
        {"outage_s",
         std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - *since_).count()}};
    return {o};
  }

 private:
  const DetectorDescriptor& d_;
  rt::Clock& clock_;
  std::optional<rt::Clock::time_point> since_;
};

class DetectStorm : public test::WorkerRig {
 protected:
  DetectStorm() {
    auto env = std::make_shared<WorkerEnv>(*env_);
    env->event_step = nullptr;  // the real clip step and outbox
    env->build_slots = offline_slots([this](const DetectorDescriptor& d) {
      return std::make_unique<OutageDetector>(d, clock_);
    });
    env_ = env;
  }
  // One camera-offline slot at 1 run per second with the detector `make` builds.
  template <typename Make>
  WorkerEnv::SlotBuilder offline_slots(Make make) {
    const DetectorDescriptor* offline = descriptor(camera_offline_descriptor(), 1.0F);
    return [offline, make](const WorkerPlan& plan) {
      std::vector<DetectorSlot> slots;
      DetectorSlot s;
      s.descriptor = offline;
      s.settings = merge_detector_settings(*offline, plan.detector_settings);
      s.detector = make(*offline);
      slots.push_back(std::move(s));
      return slots;
    };
  }
};

TEST_F(DetectStorm, TenMinutesOfflineHoldAFewEntriesAndPushNoOtherEventOut) {
  // The queue is nearly full of other events (intrusions, dock doors) waiting for the cloud.
  constexpr std::size_t kOthers = kOutboxCap - 10;
  {
    auto list = detect_->outbox->entries.write_blocking();
    for (std::size_t i = 0; i < kOthers; ++i) {
      const std::string id = "other-" + std::to_string(i);
      list->push_back({id,
                       {{"event_id", id}, {"severity", "P2"}, {"lifecycle", "triggered"}},
                       std::nullopt,
                       {},
                       "2024-05-01T08:15:30+00:00",
                       0});
    }
  }
  start(plan("cam-1"));
  for (int s = 0; s < 600; ++s) tick(1000ms);

  std::size_t mine = 0, others = 0;
  for (const OutboxEntry& e : *detect_->outbox->entries.read_blocking()) {
    (e.payload.value("camera_id", nlohmann::json()) == "cam-1" ? mine : others) += 1;
  }
  EXPECT_GE(mine, 1u);
  EXPECT_LE(mine, 3u);
  EXPECT_EQ(others, kOthers);
  // A restart sees the same.
  EXPECT_EQ(load_outbox(detect_->detect_dir)->entries.read_blocking()->size(), mine + others);
}

// A detector that holds its worker's thread inside a run until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
};

class GatedOffline final : public Detector {
 public:
  GatedOffline(const DetectorDescriptor& d, std::shared_ptr<Gate> g) : d_(d), gate_(std::move(g)) {}
  const DetectorDescriptor& descriptor() const override { return d_; }
  void configure(const nlohmann::json&) override {}
  std::vector<DetectorObservation> evaluate(const AnalysisFrame*,
                                            std::chrono::system_clock::time_point) override {
    std::unique_lock lock(gate_->mu);
    if (runs_++ > 0) {
      gate_->entered = true;
      gate_->cv.notify_all();
      gate_->cv.wait(lock, [&] { return gate_->open; });
    }
    DetectorObservation o;
    o.detector_id = d_.id;
    o.triggered = true;
    o.details = nlohmann::json::object();
    return {o};
  }

 private:
  const DetectorDescriptor& d_;
  std::shared_ptr<Gate> gate_;
  int runs_ = 0;
};

TEST_F(DetectStorm, AWorkerStoppedMidCycleCannotPutItsCameraBackInTheRecorderBook) {
  auto gate = std::make_shared<Gate>();
  auto env = std::make_shared<WorkerEnv>(*env_);
  env->build_slots = offline_slots(
      [gate](const DetectorDescriptor& d) { return std::make_unique<GatedOffline>(d, gate); });
  const std::string nvr = "nvr:10.0.0.5";
  WorkerPlan a = plan("cam-a");
  a.nvr_key = nvr;
  runtime_.block_on(reconcile_detect_workers({a}, detect_, env));
  clock_.wait_for_sleepers(1);
  const WorkerHandle h = detect_->workers.read_blocking()->at("cam-a");

  // The second run holds the worker's thread; the camera then leaves the coverage.
  clock_.advance(1000ms);
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->entered; }));
  }
  std::thread release([&] {
    // Let the run finish once the reconcile has stopped the worker.
    (void)wait_until([&] { return h.stop->load(); });
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  });
  runtime_.block_on(reconcile_detect_workers({}, detect_, env));
  release.join();
  ASSERT_TRUE(wait_until([&] { return h.task.is_finished(); }));

  auto book = detect_->nvr_book.read_blocking();
  const auto it = book->offline_since.find("org-1|" + nvr);
  EXPECT_TRUE(it == book->offline_since.end() || !it->second.contains("cam-a"));
}

}  // namespace
}  // namespace hub::vision
