/*
 * Runs one coroutine per camera that samples the newest decoded frame, passes it through the
 * camera's detectors and turns their observations into events. The reconcile compares the plans
 * with the running workers by fingerprint, stops and starts tasks, and tidies the recorder book. A
 * worker builds its slots, seeds its guard from the pause list, starts a frame pump and repeats a
 * cycle on a ticker until its stop flag is set. Event state is private to the worker, except for
 * recorder events, whose guard and book are shared through the runtime.
 */
#include "core/vision/detect_worker.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <map>
#include <set>
#include <string_view>

#include "core/base/log.hpp"
#include "core/camera/recorder_book.hpp"
#include "core/detect/jpeg_frame.hpp"
#include "core/detect/yolox_backend.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/timeout.hpp"
#include "core/vision/event_clips.hpp"
#include "core/vision/load_tracker.hpp"

namespace hub::vision {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

spdlog::logger& lg() { return log::get("vision_detect"); }

// A frame stored longer ago than this counts as no frame: the detectors then get null instead of
// an old picture.
constexpr auto kFreshFrame = 3000ms;
// How long the reconcile waits for a stopped worker before it clears the camera's traces.
constexpr auto kWorkerEndWait = 10s;
constexpr EventTiming kNvrTiming{0, 10, 300};

using FramePtr = std::shared_ptr<const AnalysisFrame>;

// The operational sampling cap of a saturation level, runs per second.
std::optional<float> ops_cap(std::uint8_t level) {
  // Level 0 has no cap, so callers check the level before they dereference the result; from level
  // 3 up the cap stays at 2.
  switch (level) {
    case 0:
      return std::nullopt;
    case 1:
      return 5.0F;
    case 2:
      return 3.0F;
    default:
      return 2.0F;
  }
}

// A null frame gives no image, so callers may pass on whatever frame they chose without testing
// it.
std::optional<JpegBytes> encode(const FramePtr& frame) {
  if (!frame) return std::nullopt;
  return encode_jpeg_frame(*frame);
}

bool holds_opened(const std::vector<DetectAction>& actions) {
  return std::ranges::any_of(
      actions, [](const DetectAction& a) { return std::holds_alternative<action::Opened>(a); });
}
bool holds_recovered(const std::vector<DetectAction>& actions) {
  return std::ranges::any_of(
      actions, [](const DetectAction& a) { return std::holds_alternative<action::Recovered>(a); });
}

// The descriptor's part of an event input.
EventInput event_input(const DetectorDescriptor& d, std::string_view category,
                       std::string_view severity) {
  EventInput input;
  input.category = category;
  input.severity = severity;
  input.detector_code = d.id;
  input.detector_version = d.version;
  input.pack_version = d.pack_version;
  return input;
}

// Intrusion inference runs on the inference thread; the job owns the detector and the frame
// while it runs, so a worker that is aborted meanwhile leaves nothing dangling.
struct InferenceJob {
  std::unique_ptr<Detector> detector;
  FramePtr frame;
  std::chrono::system_clock::time_point now;
  struct Result {
    std::unique_ptr<Detector> detector;
    std::vector<DetectorObservation> observations;
  };
  // Returns the detector along with the observations, because the slot's pointer is empty while
  // the job runs; a job can therefore run only once.
  Result operator()() {
    auto obs = detector->evaluate(frame.get(), now);
    return Result{std::move(detector), std::move(obs)};
  }
};

// Ticks on multiples of the period from the first, which is immediate; a late tick fires at
// once and the next one falls on the next multiple after it.
struct Ticker {
  rt::Clock* clock;
  rt::Clock::duration period;
  rt::Clock::time_point start;
  rt::Clock::time_point next;
};

asio::awaitable<void> wait_tick(Ticker& t) {
  auto now = t.clock->now();
  if (now < t.next) {
    co_await t.clock->sleep(t.next - now);
    now = t.clock->now();
  }
  // With a period of 200 ms and a wake-up 450 ms after the start, 450 / 200 gives 2 whole periods,
  // so the next tick is at 600 ms and the missed one at 400 ms is not made up.
  t.next = t.start + t.period * ((now - t.start) / t.period + 1);
}

// The wait owns its handle: a time limit may leave it running.
asio::awaitable<rt::TaskEnd> join_task(rt::Task task) { co_return co_await task.join(); }

// Aborts the frame pump however the worker's coroutine ends, be it by return, exception or
// destruction after an abort, so that a pump is not left decoding for a camera without a worker.
struct PumpGuard {
  rt::Task task;
  PumpGuard() = default;
  PumpGuard(const PumpGuard&) = delete;
  PumpGuard& operator=(const PumpGuard&) = delete;
  ~PumpGuard() { task.abort(); }
};

// One camera's state for the life of its worker. The steps are awaited one after another, so the
// members need no lock of their own; only the frame slot, the frame counter and the stop flag are
// shared with the pump.
struct Worker {
  Worker(WorkerPlan s, std::shared_ptr<DetectRuntime> r, StopFlag f,
         std::shared_ptr<const WorkerEnv> e)
      : plan(std::move(s)),
        runtime(std::move(r)),
        stop(std::move(f)),
        env(std::move(e)),
        clock(*env->clock) {}

  WorkerPlan plan;
  std::shared_ptr<DetectRuntime> runtime;
  StopFlag stop;
  std::shared_ptr<const WorkerEnv> env;
  // Bound through env, so it must stay declared after it: members are initialised in declaration
  // order.
  rt::Clock& clock;

  std::vector<DetectorSlot> slots;
  EventGuard guard = new_event_guard(kEventRateLimit, kEventFlapLimit);
  std::shared_ptr<FrameSlot> latest_frame = std::make_shared<FrameSlot>();
  FrameCounter frames_decoded = std::make_shared<std::atomic<std::uint64_t>>(0);
  EventContext context;
  // Keys whose timing this worker has already set, in its own guard or, for recorder keys, in the
  // shared one.
  std::set<EventKey> configured_keys;
  std::map<EventKey, bool> last_verdicts;
  // Images taken when a condition began, held until its event opens or the condition ends without
  // one.
  std::map<EventKey, ExtraKeyFrames> pending_keyframes;
  FramePtr last_frame;
  // The last frame on which the occlusion detector did not trigger; it stands in for the blocked
  // view in occlusion events.
  FramePtr clear_frame;
  SaturationTracker tracker;
  // Parallel to slots; an entry is empty until its detector has run once.
  std::vector<std::optional<rt::Clock::time_point>> last_run;

  // Passes on the actions and images of one observation, even when there are no actions. The
  // caller waits for it, so the camera's next observation is handled only after this one is
  // finished.
  asio::awaitable<void> event_step(EventContext ctx, EventKey key,
                                   std::vector<DetectAction> actions,
                                   std::optional<JpegBytes> key_frame, ExtraKeyFrames extra,
                                   std::optional<JpegBytes> recovery) {
    if (env->event_step) {
      co_await env->event_step(runtime, std::move(ctx), std::move(key), std::move(actions),
                               std::move(key_frame), std::move(extra), std::move(recovery));
    } else {
      EventFrames frames;
      if (key_frame) frames.keyframe.emplace(key_frame->begin(), key_frame->end());
      for (auto& [role, jpeg] : extra)
        frames.extra.emplace_back(role, std::string(jpeg.begin(), jpeg.end()));
      if (recovery) frames.recovery.emplace(recovery->begin(), recovery->end());
      ClipIo io;
      // The same choice of pool as for building the slots: the environment's if it has one,
      // otherwise the outbox's.
      io.pool = env->clip_pool != nullptr ? env->clip_pool : runtime->outbox->pool;
      io.clock = &clock;
      co_await process_detect_event(runtime, std::move(ctx), std::move(key), std::move(actions),
                                    std::move(frames), std::move(io));
    }
  }

  asio::awaitable<void> publish_load_state() {
    const std::optional<float> cap = ops_cap(tracker.level);
    if (tracker.level == 0) {
      lg().info("vision detect: 相机 {} 负载回落，饱和降级解除", plan.camera_id);
    } else {
      // Dereferencing cap is valid here, as ops_cap leaves it empty for level 0 alone.
      lg().warn("vision detect: 相机 {} 饱和降级 level={}（运营采样上限 {}fps，打包降采样建议={}）",
                plan.camera_id, static_cast<unsigned>(tracker.level), *cap,
                tracker.degrade_advised ? "true" : "false");
    }
    CameraSaturation status;
    status.level = tracker.level;
    status.ops_fps_cap = cap;
    status.pack_check_degrade_advised = tracker.degrade_advised;
    auto map = co_await runtime->saturation.write();
    (*map)[plan.camera_id] = status;
  }

  // The recorder's share of a camera offline observation; true when the recorder counts as
  // offline, which demotes the camera's own event.
  asio::awaitable<bool> nvr_step(const DetectorObservation& o, const DetectorDescriptor& d,
                                 std::chrono::system_clock::time_point now) {
    // Needs a plan with a recorder key; handle checks this before the call.
    const std::string& nvr_key = *plan.nvr_key;
    const std::string book_key = make_nvr_book_key(plan.organization_id, nvr_key);
    bool quorum = false;
    {
      auto book = co_await runtime->nvr_book.write();
      quorum = nvr_camera_status(*book, book_key, plan.camera_id, o.triggered, now);
    }
    // The trigger is the recorder's quorum, not this camera's own state; the plan's schedule can
    // still change the verdict.
    const SeverityVerdict verdict = event_severity("nvr_offline", quorum, plan.schedule, now);
    EventContext nvr_context;
    nvr_context.organization_id = plan.organization_id;
    nvr_context.warehouse_id = plan.warehouse_id;
    nvr_context.hub_id = plan.hub_id;
    nvr_context.camera_name = nvr_key;
    nvr_context.target_kind = "nvr";
    nvr_context.target_ref = nvr_key;
    std::vector<std::string> members;
    {
      auto book = co_await runtime->nvr_book.write();
      members = nvr_offline_members(*book, book_key);
    }
    EventInput input = event_input(d, "device", verdict.severity);
    input.details = nlohmann::json{{"members_offline", members}};
    // The camera part is empty, so the workers of all cameras on this recorder feed one key in the
    // shared guard and do not each raise an event of their own.
    EventKey key = make_event_key("", "nvr_offline", nvr_key);
    std::vector<DetectAction> actions;
    {
      auto shared = co_await runtime->event_guard.write();
      if (configured_keys.insert(key).second) set_event_timing(*shared, key, kNvrTiming);
      actions = update_event_state(*shared, key, verdict.triggered, now, input);
    }
    ExtraKeyFrames no_extra;
    co_await event_step(std::move(nvr_context), std::move(key), std::move(actions), std::nullopt,
                        std::move(no_extra), std::nullopt);
    // Returns the quorum rather than the scheduled verdict, so the camera's event is demoted even
    // where the schedule holds back the recorder's.
    co_return quorum;
  }

  asio::awaitable<void> handle(const DetectorObservation& o, const DetectorSlot& s,
                               const FramePtr& frame, bool& occluded,
                               std::chrono::system_clock::time_point now) {
    const DetectorDescriptor& d = *s.descriptor;
    // Stays set for the rest of the cycle. Door observations that follow are dropped before they
    // reach the verdicts or the guard, so their event state stands still; those handled earlier in
    // slot order are unaffected.
    if (o.detector_id == "camera_occlusion" && o.triggered) occluded = true;
    if (o.detector_id == "dock_door_open" && occluded) co_return;
    bool demoted = false;
    // Also runs when the camera is online again, because the recorder book has to learn of that
    // too.
    if (o.detector_id == "camera_offline" && plan.nvr_key) demoted = co_await nvr_step(o, d, now);
    const SeverityVerdict sv = event_severity(o.detector_id, o.triggered, plan.schedule, now);
    const bool verdict = sv.triggered;
    EventInput input = event_input(d, d.category, demoted ? "P3" : sv.severity);
    input.confidence = o.score;
    input.details = o.details;
    input.shadow = s.shadow;
    EventKey key = make_event_key(plan.camera_id, o.detector_id, o.subject);
    // The timing has to be in the guard before the key's first update below.
    if (configured_keys.insert(key).second) {
      set_event_timing(guard, key, event_timing_for(s, o.detector_id));
    }
    const auto prev = last_verdicts.find(key);
    const bool previous = prev != last_verdicts.end() && prev->second;
    // A key not seen before counts as not triggered, so its first positive verdict is an edge as
    // well. The images are taken now because the event may open only some cycles later, when the
    // scene has changed.
    if (!previous && verdict) {
      ExtraKeyFrames remembered;
      if (o.detector_id == "camera_occlusion") {
        if (auto before = encode(clear_frame))
          remembered.emplace_back("before", std::move(*before));
      }
      if (auto onset = encode(frame)) remembered.emplace_back("onset", std::move(*onset));
      if (!remembered.empty()) pending_keyframes[key] = std::move(remembered);
    }
    last_verdicts[key] = verdict;
    std::vector<DetectAction> actions = update_event_state(guard, key, verdict, now, input);
    const bool opening = holds_opened(actions);
    const bool recovery = holds_recovered(actions);
    // The condition ended before an event opened: its images must not turn up in a later event.
    if (!opening && !verdict) pending_keyframes.erase(key);
    std::optional<JpegBytes> key_frame;
    if (opening || recovery) {
      // An offline or unstable camera often has no fresh frame, so the last one seen is used. For
      // an occlusion the current picture may show only the obstruction, so the last clear one is
      // preferred.
      FramePtr chosen = frame;
      if (o.detector_id == "link_unstable" || o.detector_id == "camera_offline") {
        if (!chosen) chosen = last_frame;
      } else if (o.detector_id == "camera_occlusion") {
        if (clear_frame) chosen = clear_frame;
      }
      key_frame = encode(chosen);
    }
    ExtraKeyFrames extra;
    if (opening) {
      if (const auto it = pending_keyframes.find(key); it != pending_keyframes.end()) {
        extra = std::move(it->second);
        pending_keyframes.erase(it);
      }
    }
    // One encoded image serves both roles. If the actions hold only a recovery, it is copied here
    // and then cleared as the key frame; if they hold only an opening, the recovery image stays
    // empty.
    std::optional<JpegBytes> recovery_frame = recovery ? key_frame : std::nullopt;
    if (!opening) key_frame.reset();
    co_await event_step(context, std::move(key), std::move(actions), std::move(key_frame),
                        std::move(extra), std::move(recovery_frame));
    // Updated last, so the images above come from an earlier clear frame. It follows the raw
    // observation, not the scheduled verdict, since the view is what matters here.
    if (o.detector_id == "camera_occlusion" && !o.triggered && frame) clear_frame = frame;
  }

  asio::awaitable<void> cycle() {
    const auto now = clock.system_now();
    FramePtr frame;
    {
      // The frame is copied under the lock, which is released before the detectors run, so slow
      // inference does not hold up the pump.
      auto slot = co_await latest_frame->write();
      if (*slot && clock.now() - (*slot)->second <= kFreshFrame) {
        frame = std::make_shared<const AnalysisFrame>((*slot)->first);
      }
    }
    if (frame) last_frame = frame;
    note_processed_frame(tracker, frames_decoded->load(), clock.now());
    // Evaluated before the detectors, so a new level already limits this cycle.
    if (evaluate_saturation(tracker, clock.now())) co_await publish_load_state();
    bool occluded = false;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      DetectorSlot& s = slots[i];
      const auto mono = clock.now();
      // Only the door detector is slowed under load. At level 2 the cap of 3 per second means a
      // gap of 333 ms: with ticks every 200 ms, a run at 0 is followed by a skip at 200 and a run
      // at 400.
      if (s.descriptor->id == "dock_door_open" && tracker.level > 0 && last_run[i]) {
        const std::chrono::duration<double> gap(1.0 / static_cast<double>(*ops_cap(tracker.level)));
        if (mono - *last_run[i] < gap) continue;
      }
      // Skipped ticks leave the time alone; if they moved it, a 200 ms tick would never reach a
      // 333 ms gap.
      last_run[i] = mono;
      std::vector<DetectorObservation> observations;
      if (s.descriptor->id == "intrusion") {
        // The slot has no detector until the result is moved back; nothing else touches it
        // meanwhile, because the cycle waits here.
        InferenceJob job{std::move(s.detector), frame, now};
        auto result = co_await rt::spawn_blocking(inference_pool(), std::move(job));
        s.detector = std::move(result.detector);
        observations = std::move(result.observations);
      } else {
        observations = s.detector->evaluate(frame.get(), now);
      }
      for (const DetectorObservation& o : observations) {
        co_await handle(o, s, frame, occluded, now);
      }
    }
  }
};

}  // namespace

std::shared_ptr<const WorkerEnv> default_worker_env() {
  static const auto env = std::make_shared<const WorkerEnv>();
  return env;
}

namespace {

// The fastest sample rate of the slots, held to 1..8 per second.
double sample_rate(const std::vector<DetectorSlot>& slots) {
  // Starting at 1 also keeps the division in worker_period away from zero when there are no slots
  // or only slower ones.
  double fps = 1.0;
  for (const DetectorSlot& s : slots) {
    const double f = s.descriptor->sample_fps;
    if (!std::isnan(f)) fps = std::max(fps, f);
  }
  return std::min(fps, 8.0);
}

}  // namespace

// Rates of 0.5 and 5 give 200 ms, a rate of 12 is held to 8 and gives 125 ms, and fractions of a
// millisecond are cut off.
std::chrono::milliseconds worker_period(const std::vector<DetectorSlot>& slots) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(1000.0 / sample_rate(slots)));
}

asio::awaitable<void> run_detect_worker(WorkerPlan plan, std::shared_ptr<DetectRuntime> runtime,
                                        StopFlag stop, std::shared_ptr<const WorkerEnv> env) {
  if (!env) env = default_worker_env();
  // Building the slots may load, hash and warm up the inference model: not on this thread.
  auto build = [env, plan] {
    // The lambda holds copies of env and plan, as both are still needed after it has moved to the
    // pool.
    return env->build_slots ? env->build_slots(plan) : build_detector_slots(plan);
  };
  asio::thread_pool* pool = env->clip_pool != nullptr ? env->clip_pool : runtime->outbox->pool;
  std::vector<DetectorSlot> slots;
  if (pool != nullptr) {
    slots = co_await rt::spawn_blocking(*pool, std::move(build));
  } else {
    slots = build();
  }
  // The worker ends but its entry in the runtime stays, so the reconcile starts no new one for
  // this camera until the fingerprint changes or the entry is removed.
  if (slots.empty()) {
    lg().debug("vision detect: 相机 {} 无启用检测器，worker 不启动", plan.camera_id);
    co_return;
  }
  rt::Clock& clock = *env->clock;
  Worker w(std::move(plan), std::move(runtime), std::move(stop), env);
  w.slots = std::move(slots);
  // The guard is new at each start, so the stored pauses must be seeded before the first cycle.
  auto read_paused = [r = w.runtime, id = w.plan.camera_id] { return paused_for_camera(*r, id); };
  auto paused = co_await detect_file_work(*w.runtime, std::move(read_paused));
  seed_paused_keys(w.guard, paused);
  const auto period = worker_period(w.slots);
  // Declared after w and so destroyed before it: the pump is aborted before the worker's state
  // goes.
  PumpGuard pump;
  if (env->start_pump) {
    pump.task =
        env->start_pump(w.plan.camera_id, w.runtime, w.latest_frame, w.frames_decoded, w.stop);
  } else {
    const auto ex = rt::runtime_executor(co_await asio::this_coro::executor);
    pump.task = rt::spawn(ex, run_detect_pump(w.plan.camera_id, w.runtime, w.latest_frame,
                                              w.frames_decoded, w.stop, clock));
  }
  w.context = make_event_context(w.plan);
  w.tracker = new_saturation_tracker(static_cast<float>(sample_rate(w.slots)), clock.now());
  w.last_run.resize(w.slots.size());
  // Start and next are equal, which makes the first wait return at once.
  Ticker ticker{&clock, period, clock.now(), clock.now()};
  for (;;) {
    if (w.stop->load()) break;
    co_await wait_tick(ticker);
    // Checked again because the flag may have been set during the wait; without this a stopped
    // worker would run one more cycle.
    if (w.stop->load()) break;
    co_await w.cycle();
  }
}

asio::awaitable<void> reconcile_detect_workers(std::vector<WorkerPlan> plans,
                                               std::shared_ptr<DetectRuntime> runtime,
                                               std::shared_ptr<const WorkerEnv> env) {
  if (!env) env = default_worker_env();
  std::map<std::string, std::uint64_t> counts;
  // Three plans on one recorder give it a count of 3. The counts go into the book before this call
  // starts workers that report to it; recorders without a plan keep their old count.
  for (const WorkerPlan& s : plans) {
    if (s.nvr_key) ++counts[make_nvr_book_key(s.organization_id, *s.nvr_key)];
  }
  {
    auto book = co_await runtime->nvr_book.write();
    for (const auto& [key, n] : counts) set_nvr_camera_count(*book, key, n);
  }
  const auto ex = rt::runtime_executor(co_await asio::this_coro::executor);
  std::vector<std::string> gone;
  std::vector<rt::Task> ending;
  {
    // Held until all starts and stops are done, file work included, so two reconciles cannot
    // interleave their changes to the map.
    auto workers = co_await runtime->workers.write();
    std::set<std::string> wanted;
    for (const WorkerPlan& s : plans) wanted.insert(s.camera_id);
    for (auto it = workers->begin(); it != workers->end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      it->second.stop->store(true);
      it->second.task.abort();
      gone.push_back(it->first);
      // The handle is kept before the entry is erased, to wait for the task's end later; gone and
      // ending grow together, so an index means the same camera in both.
      ending.push_back(it->second.task);
      it = workers->erase(it);
    }
    for (const WorkerPlan& s : plans) {
      if (const auto it = workers->find(s.camera_id); it != workers->end()) {
        if (it->second.fingerprint == s.fingerprint) continue;
        it->second.stop->store(true);
        it->second.task.abort();
        workers->erase(it);
        // Must finish before the spawn below, because the new worker reads the pause file as it
        // starts.
        auto lift = [runtime, id = s.camera_id] { unpause_camera(*runtime, id); };
        co_await detect_file_work(*runtime, std::move(lift));
      }
      // A new flag for each worker: stopping the old one must not stop its replacement.
      auto stop = std::make_shared<std::atomic<bool>>(false);
      rt::Task task = rt::spawn(ex, run_detect_worker(s, runtime, stop, env));
      workers->emplace(s.camera_id, WorkerHandle{s.fingerprint, stop, std::move(task)});
    }
  }
  // A camera that left while offline would otherwise count against its recorder for ever. Its
  // worker may be mid-cycle on another thread: once it has ended it can no longer put the
  // camera back.
  for (std::size_t i = 0; i < ending.size(); ++i) {
    asio::awaitable<rt::TaskEnd> join = join_task(ending[i]);
    // The waits follow one another, each with its own limit, and the workers lock is already
    // released. A timeout is only logged; the camera is still removed from the book below.
    auto ended = co_await rt::with_timeout(std::move(join), kWorkerEndWait, *env->clock);
    if (!ended)
      lg().warn("vision detect: stopped worker of camera {} did not end in time", gone[i]);
  }
  if (!gone.empty()) {
    auto book = co_await runtime->nvr_book.write();
    for (const std::string& id : gone) remove_nvr_camera(*book, id);
  }
}

}  // namespace hub::vision
