/*
 * Lets a test drive detection workers one step at a time. The test picks detectors with use,
 * starts a worker with start, puts frames in its slot with hand_over and moves time with tick.
 * Scripted detectors take their verdicts from the shared Script and log each evaluation there,
 * while the arguments of each clip step end up in calls_. use has to come before start, because
 * build_slots reads descriptors_ when it is called. Test and worker code may run on different
 * threads, so mu_ guards pumps_ and calls_, and the script has a mutex of its own.
 */
#pragma once
// A detection runtime with workers on a manual clock: scripted detectors built on the
// catalogue's descriptors, frames written into the worker's slot by hand in place of the pump,
// and every call of the clip step recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/config_file.hpp"
#include "core/camera/ingest_state.hpp"
#include "core/detect/detector_settings.hpp"
#include "core/detect/jpeg_frame.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/runtime.hpp"
#include "core/vision/detect_worker.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait_until.hpp"

namespace hub::vision::test {

// record_step fills this by position, so the order of the fields must match its braces.
struct StepCall {
  EventContext context;
  EventKey key;
  std::vector<DetectAction> actions;
  std::optional<JpegBytes> key_frame;
  ExtraKeyFrames extra;
  std::optional<JpegBytes> recovery;
  // Taken from the rig's clock, so tests can compare it with the time they advanced.
  std::chrono::system_clock::time_point at;
};

// What the scripted detectors report, per camera and detector id, and what they saw.
struct Script {
  struct Run {
    rt::Clock::time_point at;
    int frame_tag = -1;  // the red sample of the frame's first pixel; -1 without a frame
  };
  // Guards both maps; detectors hold it for a whole evaluate call.
  std::mutex mu;
  std::map<std::string, bool> triggered;  // "camera|detector"
  std::map<std::string, std::vector<Run>> runs;

  void set(const std::string& camera, const std::string& id, bool on) {
    std::lock_guard lock(mu);
    triggered[camera + "|" + id] = on;
  }
  // Returns a copy, so the caller can inspect it while workers go on appending. A pair that was
  // never evaluated gives an empty list.
  std::vector<Run> runs_of(const std::string& camera, const std::string& id) {
    std::lock_guard lock(mu);
    return runs[camera + "|" + id];
  }
};

class ScriptedDetector final : public Detector {
 public:
  // The descriptor and the clock are held by reference and must outlive the detector.
  ScriptedDetector(const DetectorDescriptor& d, std::string camera, std::shared_ptr<Script> s,
                   rt::Clock& clock)
      : d_(d), camera_(std::move(camera)), script_(std::move(s)), clock_(clock) {}
  const DetectorDescriptor& descriptor() const override { return d_; }
  // Settings have no effect here; the verdict comes from the script alone.
  void configure(const nlohmann::json&) override {}
  // Gives exactly one observation per call, with or without a frame, so a silent detector still
  // reports triggered = false.
  std::vector<DetectorObservation> evaluate(const AnalysisFrame* frame,
                                            std::chrono::system_clock::time_point) override {
    std::lock_guard lock(script_->mu);
    const std::string k = camera_ + "|" + d_.id;
    script_->runs[k].push_back({clock_.now(), frame ? frame->rgb.at(0) : -1});
    DetectorObservation o;
    o.detector_id = d_.id;
    o.score = 0.5F;
    o.details = nlohmann::json::object();
    // operator[] inserts false for a pair the test never set, so detectors stay quiet by default.
    o.triggered = script_->triggered[k];
    return {o};
  }

 private:
  const DetectorDescriptor& d_;
  std::string camera_;
  std::shared_ptr<Script> script_;
  rt::Clock& clock_;
};

// Takes its parameters by value because an awaitable starts only when awaited; references to the
// caller's arguments could dangle by then. Nothing is awaited under the lock, so the coroutine
// never suspends while holding the mutex.
inline boost::asio::awaitable<void> record_step(
    std::shared_ptr<std::mutex> mu, std::shared_ptr<std::vector<StepCall>> calls, rt::Clock* clock,
    EventContext context, EventKey key, std::vector<DetectAction> actions,
    std::optional<JpegBytes> key_frame, ExtraKeyFrames extra, std::optional<JpegBytes> recovery) {
  std::lock_guard lock(*mu);
  calls->push_back({std::move(context), std::move(key), std::move(actions), std::move(key_frame),
                    std::move(extra), std::move(recovery), clock->system_now()});
  co_return;
}

// A plain frame whose every sample is `tag`.
inline AnalysisFrame tagged_frame(std::uint8_t tag) {
  AnalysisFrame f;
  f.width = 16;
  f.height = 16;
  // Three samples per pixel, 768 in all.
  f.rgb.assign(16 * 16 * 3, tag);
  return f;
}

// The tag of an encoded key frame, read back (JPEG is lossy: nearest of the tags used).
inline int jpeg_tag(const JpegBytes& jpeg) {
  // A key frame that can't be decoded gives -1, which no tag can equal. Compare other results with
  // a tolerance, or use tags far apart.
  const auto f = decode_jpeg_frame(jpeg, {});
  if (!f) return -1;
  return f->rgb.at(0);
}

class WorkerRig : public ::testing::Test {
 protected:
  WorkerRig() {
    auto e = std::make_shared<WorkerEnv>();
    e->clock = &clock_;
    auto mu = mu_;
    auto calls = calls_;
    rt::Clock* clock = &clock_;
    // Shares ownership of the mutex and the list instead of going through the fixture.
    e->event_step = [mu, calls, clock](std::shared_ptr<DetectRuntime>, EventContext c, EventKey k,
                                       std::vector<DetectAction> a, std::optional<JpegBytes> f,
                                       ExtraKeyFrames x, std::optional<JpegBytes> r) {
      return record_step(mu, calls, clock, std::move(c), std::move(k), std::move(a), std::move(f),
                         std::move(x), std::move(r));
    };
    // Starts nothing: it keeps the slot and the counter under the camera's id, where hand_over and
    // add_decoded find them, and returns an empty task. A second start for the same camera
    // replaces the entry.
    e->start_pump = [this](std::string camera, std::shared_ptr<DetectRuntime>,
                           std::shared_ptr<FrameSlot> slot, FrameCounter counter, StopFlag) {
      std::lock_guard lock(*mu_);
      pumps_[camera] = {std::move(slot), std::move(counter)};
      return rt::Task{};
    };
    // Every descriptor given to use gets a slot. The plan's detector_settings are laid over each
    // one's defaults as a whole, so tests put keys such as persist_s at the top level, not under
    // "detectors" as build_detector_slots expects.
    e->build_slots = [this](const WorkerPlan& plan) {
      std::vector<DetectorSlot> slots;
      for (const DetectorDescriptor* d : descriptors_) {
        DetectorSlot s;
        s.descriptor = d;
        s.settings = merge_detector_settings(*d, plan.detector_settings);
        s.detector = std::make_unique<ScriptedDetector>(*d, plan.camera_id, script_, clock_);
        slots.push_back(std::move(s));
      }
      return slots;
    };
    env_ = e;
  }
  // Raises each stop flag and aborts each task before stopping the runtime, all while the members
  // that the callbacks and detectors refer to still exist.
  ~WorkerRig() override {
    for (auto& [id, w] : tasks_) {
      w.first->store(true);
      w.second.abort();
    }
    runtime_.stop();
  }

  // A descriptor of the catalogue with another sample rate; kept for the rig's life.
  const DetectorDescriptor* descriptor(const DetectorDescriptor& base, float fps) {
    auto d = std::make_unique<DetectorDescriptor>(base);
    d->sample_fps = fps;
    // Each descriptor has its own allocation, so pointers handed out earlier stay valid when the
    // vector grows.
    owned_.push_back(std::move(d));
    return owned_.back().get();
  }
  void use(std::vector<const DetectorDescriptor*> ds) { descriptors_ = std::move(ds); }

  // Leaves the schedule and detector settings at their defaults; a test changes the returned plan
  // before passing it to start.
  static WorkerPlan plan(const std::string& camera) {
    WorkerPlan s;
    s.camera_id = camera;
    s.organization_id = "org-1";
    s.camera_name = camera + " 名";
    s.fingerprint = "00000000000000aa";
    s.hub_id = "hub-1";
    s.warehouse_id = "wh-1";
    return s;
  }

  // Starts a worker and waits for its first cycle (the first tick is immediate).
  void start(WorkerPlan s) {
    // Copied first, because the plan is moved into the worker below.
    const std::string id = s.camera_id;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Counted before the spawn: with one worker already asleep, start waits for two sleepers.
    // Counted afterwards, the new worker might already be included and the wait would expect one
    // too many.
    const std::size_t sleeping = clock_.sleepers();
    tasks_[id] = {
        stop, rt::spawn(runtime_.executor(), run_detect_worker(std::move(s), detect_, stop, env_))};
    clock_.wait_for_sleepers(sleeping + 1);
  }
  // One tick of `period` for `workers` sleeping workers.
  void tick(std::chrono::milliseconds period, std::size_t workers = 1) {
    // With two workers running pass 2, otherwise the wait can end while one of them is still in
    // its cycle.
    clock_.advance(period);
    clock_.wait_for_sleepers(workers);
  }
  // Hands the worker a frame as the pump would, `age` old at the next tick `period` away.
  void hand_over(const std::string& camera, std::uint8_t tag, std::chrono::milliseconds age,
                 std::chrono::milliseconds period) {
    // Only the pointer is fetched under mu_, so the rig's mutex is free again before the wait for
    // the slot. A camera whose pump never started makes at() throw.
    std::shared_ptr<FrameSlot> slot;
    {
      std::lock_guard lock(*mu_);
      slot = pumps_.at(camera).first;
    }
    // The stamp is set relative to the next tick: with a period of 1000 ms and an age of 200 ms it
    // lies 800 ms ahead of now, and is 200 ms old once tick has advanced 1000 ms.
    auto f = slot->write_blocking();
    *f = std::make_pair(tagged_frame(tag), clock_.now() + period - age);
  }
  // Raises the camera's frame counter without touching its slot, so the count and the frame can be
  // varied separately.
  void add_decoded(const std::string& camera, std::uint64_t n) {
    std::lock_guard lock(*mu_);
    pumps_.at(camera).second->fetch_add(n);
  }
  bool pump_started(const std::string& camera) {
    std::lock_guard lock(*mu_);
    return pumps_.contains(camera);
  }
  std::vector<StepCall> calls() {
    std::lock_guard lock(*mu_);
    return *calls_;
  }
  std::vector<StepCall> calls_for(const std::string& event_type) {
    std::vector<StepCall> out;
    // calls() returns a copy that lives as long as the loop, so moving elements out leaves the
    // recorded list intact.
    for (StepCall& c : calls()) {
      if (c.key.event_type == event_type) out.push_back(std::move(c));
    }
    return out;
  }

  // Members are initialised from top to bottom and destroyed in reverse: home_ must precede
  // detect_, which builds its path from it, and clock_ outlives the runtime and the tasks.
  hub::testing::TempHome home_;
  rt::ManualClock clock_;
  rt::Runtime runtime_{2, 1};
  std::shared_ptr<DetectRuntime> detect_ =
      new_detect_runtime(home_.root() / "vision-detect", new_ingest_state(base::HubConfig{}));
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<StepCall>> calls_ = std::make_shared<std::vector<StepCall>>();
  std::map<std::string, std::pair<std::shared_ptr<FrameSlot>, FrameCounter>> pumps_;
  std::vector<std::unique_ptr<DetectorDescriptor>> owned_;
  std::vector<const DetectorDescriptor*> descriptors_;
  std::shared_ptr<const WorkerEnv> env_;
  std::map<std::string, std::pair<StopFlag, rt::Task>> tasks_;
};

// Returns the first action of type A, or null. The pointer refers into the vector passed in, so
// keep that vector alive while using it.
template <typename A>
const A* find_action(const std::vector<DetectAction>& actions) {
  for (const DetectAction& a : actions) {
    if (const auto* p = std::get_if<A>(&a)) return p;
  }
  return nullptr;
}

}  // namespace hub::vision::test
