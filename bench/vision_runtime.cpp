// The detection runtime's outbox: one push with 0, 1,000 and 5,000 entries queued (at the cap
// it also drops one) and one update replacing its event's queued one at 5,000, against one
// write_file_atomic of one entry's line, taken in turn; a push at the cap against one
// write_file_atomic of the whole queue, and loading 5,000 lines against nlohmann parsing them
// alone. The frame pump of one 1280x720 camera: the hub's CPU for
// reading, cutting, decoding and handing over 8 frames a second against its ffmpeg child's,
// and the cut and decode of one such frame alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/child_cpu.hpp"
#include "core/camera/test/test_clip.hpp"
#include "core/detect/jpeg_frame.hpp"
#include "core/platform/fs.hpp"
#include "core/recording/ffmpeg_tool.hpp"
#include "core/rt/process.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "core/vision/detection_outbox.hpp"
#include "core/vision/frame_pump.hpp"
#include "core/vision/test/pump_parts.hpp"
#include "testing/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace hub::vision;
using nlohmann::json;
using namespace std::chrono_literals;
using hub::bench::cpu_seconds;

// A vision event about the size the event records make.
json event_payload(std::size_t i) {
  return json{{"event_id", "evt-" + std::to_string(i) + "-6f1c2a9e"},
              {"organization_id", "3f1e5a0c-8d7b-4c2e-9a11-0b2c3d4e5f60"},
              {"warehouse_id", "wh-1"},
              {"camera_id", "cam-" + std::to_string(i % 16)},
              {"camera_name", "月台 3 号门"},
              {"detector", "dock_door_open"},
              {"severity", i % 10 == 0 ? "P1" : "P2"},
              {"triggered", true},
              {"score", 0.87},
              {"started_at", "2026-12-19T08:15:30.120+00:00"},
              {"bbox", {{"x", 0.12}, {"y", 0.3}, {"w", 0.25}, {"h", 0.4}}},
              {"point_label", "Dock 3"},
              {"target_kind", "zone"},
              {"target_ref", "zone-7"}};
}

std::vector<OutboxEntry> queue_of(std::size_t n) {
  std::vector<OutboxEntry> list;
  list.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    json p = event_payload(i);
    const std::string ev = p["event_id"];
    list.push_back({new_outbox_entry_id(p),
                    std::move(p),
                    "kf-" + ev + ".jpg",
                    {{"onset", "kf-" + ev + "-onset.jpg"}},
                    "2026-12-19T08:15:31+00:00",
                    0});
  }
  return list;
}

std::vector<OutboxEntry> full_queue() { return queue_of(kOutboxCap); }

// Takes the entries past `fill` out again the way the upload records a removal, so the list
// and its files stay as a running hub keeps them.
boost::asio::awaitable<void> take_newest(DetectionOutbox& box, std::size_t fill) {
  auto list = co_await box.entries.write();
  OutboxChange change;
  while (list->size() > fill) {
    change.removed.push_back(std::move(list->back()));
    list->pop_back();
  }
  if (!change.removed.empty()) co_await outbox_commit(box, *list, std::move(change));
}

// Seconds of one push, timed on the runtime's thread: the hop from the benchmark's thread to
// the runtime and back is not the push's. Also the CPU seconds of that thread over the push
// (the list work under the lock; the file work is the pool's).
struct PushTime {
  double wall = 0;
  double cpu = 0;
};
boost::asio::awaitable<PushTime> timed_push(DetectionOutbox& box, json payload, PushKind kind) {
  const double cpu = cpu_seconds(RUSAGE_THREAD);
  const auto start = std::chrono::steady_clock::now();
  auto r = co_await push_outbox_event(box, std::move(payload), {}, {}, kind);
  benchmark::DoNotOptimize(r);
  co_return PushTime{
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
      cpu_seconds(RUSAGE_THREAD) - cpu};
}

// One push with range(0) entries queued (at the cap an event also drops one), the file work on
// a blocking pool as in the hub, and in turn with it one write_file_atomic of one entry's line
// in the same directory, so that both see the same machine: per_atomic_write is their ratio.
// Below the cap the pushed entry is taken out again outside the timing. Updates come for 50
// ongoing events in turn, each replacing the event's queued one.
void push_at_fill(benchmark::State& state, PushKind kind) {
  hub::testing::TempDir tmp;
  const auto fill = static_cast<std::size_t>(state.range(0));
  hub::rt::Runtime runtime{1, 1};
  DetectionOutbox box(tmp.path(), queue_of(fill), &runtime.blocking_pool());
  std::size_t i = kOutboxCap;
  auto next = [&] {
    ++i;
    return kind == PushKind::Update ? event_payload(kOutboxCap + i % 50) : event_payload(i);
  };
  (void)runtime.block_on(push_outbox_event(box, next(), {}, {}, kind));  // the first rewrite
  runtime.block_on(take_newest(box, fill));
  const std::string line = outbox_file_text(queue_of(1));
  double pushes = 0, writes = 0, push_cpu = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto w = hub::platform::write_file_atomic(tmp.path() / "reference.jsonl", line);
    benchmark::DoNotOptimize(w);
    writes += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const PushTime pushed = runtime.block_on(timed_push(box, next(), kind));
    pushes += pushed.wall;
    push_cpu += pushed.cpu;
    state.SetIterationTime(pushed.wall);
    runtime.block_on(take_newest(box, fill));
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["atomic_write_ms"] = writes * 1e3 / n;
  state.counters["per_atomic_write"] = writes > 0 ? pushes / writes : 0;
  state.counters["list_cpu_ms"] = push_cpu * 1e3 / n;
}

void BM_PushAtFill(benchmark::State& state) { push_at_fill(state, PushKind::Event); }
void BM_UpdateAtFill(benchmark::State& state) { push_at_fill(state, PushKind::Update); }

// The reference: one entry's line replaced atomically.
void BM_WriteFileAtomicOneEntry(benchmark::State& state) {
  hub::testing::TempDir tmp;
  const std::string text = outbox_file_text(queue_of(1));
  for (auto _ : state) {
    auto r = hub::platform::write_file_atomic(tmp.path() / "outbox.jsonl", text);
    benchmark::DoNotOptimize(r);
  }
}

void BM_PushAtTheCap(benchmark::State& state) {
  hub::testing::TempDir tmp;
  DetectionOutbox box(tmp.path(), full_queue());
  hub::rt::Runtime runtime{1, 1};
  std::size_t i = kOutboxCap;
  for (auto _ : state) {
    auto r = runtime.block_on(push_outbox_event(box, event_payload(i++), {}, {}));
    benchmark::DoNotOptimize(r);
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(tmp.path() / "outbox.jsonl"));
}

void BM_WriteFileAtomicSameBytes(benchmark::State& state) {
  hub::testing::TempDir tmp;
  const std::string text = outbox_file_text(full_queue());
  for (auto _ : state) {
    auto r = hub::platform::write_file_atomic(tmp.path() / "outbox.jsonl", text);
    benchmark::DoNotOptimize(r);
  }
  state.counters["file_bytes"] = static_cast<double>(text.size());
}

// What of the push is the text of the 5,000 lines alone.
void BM_OutboxFileText(benchmark::State& state) {
  const std::vector<OutboxEntry> list = full_queue();
  for (auto _ : state) {
    std::string text = outbox_file_text(list);
    benchmark::DoNotOptimize(text);
  }
}

void BM_LoadOutbox(benchmark::State& state) {
  hub::testing::TempDir tmp;
  (void)hub::platform::write_file_atomic(tmp.path() / "outbox.jsonl",
                                         outbox_file_text(full_queue()));
  for (auto _ : state) {
    auto box = load_outbox(tmp.path());
    benchmark::DoNotOptimize(box);
  }
}

void BM_NlohmannParseLines(benchmark::State& state) {
  const std::string text = outbox_file_text(full_queue());
  for (auto _ : state) {
    std::vector<json> parsed;
    parsed.reserve(kOutboxCap);
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto lf = rest.find('\n');
      parsed.push_back(json::parse(rest.substr(0, lf)));
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    }
    benchmark::DoNotOptimize(parsed);
  }
}

// A camera's own rate; the pump's ffmpeg resamples it to 8 fps.
constexpr int kClipFps = 25;
constexpr auto kPumpFor = 10s;

// A 5 s 1280x720 clip, which "file_replay" loops at its own pace.
bool make_clip(const fs::path& clip) {
  return hub::vision::test::make_test_clip(clip, 5, "1280x720", kClipFps);
}

// The real pump on a looped clip for a fixed wall time. hub_cpu_s is this process's CPU over
// the run (the pump reads, cuts, decodes and hands over; nothing else runs); ffmpeg_cpu_s is
// the pump's ffmpeg child's, reaped at the end, less one "-version" probe (the pump probes
// before it starts ffmpeg) measured beforehand.
void BM_PumpOneCamera720p(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    hub::testing::TempHome home;
    const fs::path clip = home.root() / "clip.mp4";
    if (!make_clip(clip)) {
      state.SkipWithError("ffmpeg did not make the clip");
      return;
    }
    state.ResumeTiming();
    hub::vision::test::PumpParts parts(home.root(), true);
    {
      VisionCameraRow row;
      row.id = "replay";
      row.adapter_code = "file_replay";
      row.source_ref = clip.string();
      parts.state->registry.write_blocking()->cameras.push_back(row);
    }
    double probe_kids = 0;
    double own = 0, kids = 0, handed_per_s = 0;
    std::uint64_t frames = 0;
    {
      hub::rt::Runtime runtime(2, 2);
      const double probe0 = cpu_seconds(RUSAGE_CHILDREN);
      const auto found = runtime.block_on(hub::recording::find_working_ffmpeg());
      if (!found) {
        state.SkipWithError("no working ffmpeg");
        return;
      }
      probe_kids = cpu_seconds(RUSAGE_CHILDREN) - probe0;
      const double self0 = cpu_seconds(RUSAGE_SELF), kids0 = cpu_seconds(RUSAGE_CHILDREN);
      hub::rt::Task task = hub::rt::spawn(
          runtime.executor(),
          run_detect_pump("replay", parts.detect, parts.slot, parts.decoded, parts.stop));
      // Hand-overs per second from the first one on, so ffmpeg's start-up is not counted.
      const auto deadline = std::chrono::steady_clock::now() + kPumpFor;
      while (parts.decoded->load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      const auto first = std::chrono::steady_clock::now();
      const std::uint64_t first_count = parts.decoded->load();
      std::this_thread::sleep_until(deadline);
      const std::uint64_t last_count = parts.decoded->load();
      const auto last = std::chrono::steady_clock::now();
      parts.stop->store(true);
      const auto give_up = last + 30s;
      while (!task.is_finished() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(5ms);
      }
      if (!task.is_finished()) task.abort();
      runtime.stop();
      own = cpu_seconds(RUSAGE_SELF) - self0;
      kids = cpu_seconds(RUSAGE_CHILDREN) - kids0 - probe_kids;
      frames = last_count;
      const double span = std::chrono::duration<double>(last - first).count();
      if (first_count > 0 && span > 0) {
        handed_per_s = static_cast<double>(last_count - first_count) / span;
      }
    }
    if (frames == 0) {
      state.SkipWithError("the pump handed over no frame");
      return;
    }
    state.counters["hub_cpu_s"] = own;
    state.counters["ffmpeg_cpu_s"] = kids;
    state.counters["hub_per_ffmpeg"] = kids > 0 ? own / kids : 0;
    state.counters["hub_cpu_ms_per_frame"] = own * 1e3 / static_cast<double>(frames);
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["handed_per_s"] = handed_per_s;
  }
}

// The bytes the pump's ffmpeg writes for 16 frames of the clip.
std::vector<std::uint8_t> pump_output(const fs::path& clip) {
  auto argv = detect_pump_command("ffmpeg", {"-v", "error", "-i", clip.string()});
  argv.insert(argv.end() - 1, {"-frames:v", "16"});
  const auto made = hub::rt::run_capture(argv, 60s);
  if (!made || !made->status.success()) return {};
  return {made->out.begin(), made->out.end()};
}

// Cutting and decoding alone, per frame, against the 125 ms between frames at 8 per second.
void BM_TakeAndDecode720p(benchmark::State& state) {
  hub::testing::TempHome home;
  const fs::path clip = home.root() / "clip.mp4";
  const std::vector<std::uint8_t> stream =
      make_clip(clip) ? pump_output(clip) : std::vector<std::uint8_t>{};
  if (stream.empty()) {
    state.SkipWithError("ffmpeg did not write the frames");
    return;
  }
  std::int64_t frames = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> buffer = stream;
    while (auto image = take_jpeg_frame(buffer)) {
      auto frame = decode_jpeg_frame(*image, std::chrono::system_clock::now());
      benchmark::DoNotOptimize(frame);
      ++frames;
    }
  }
  state.SetItemsProcessed(frames);
  state.counters["jpeg_bytes_per_frame"] = static_cast<double>(stream.size()) / 16;
  state.counters["s_per_frame"] = benchmark::Counter(
      static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_PushAtFill)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(5000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateAtFill)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFileAtomicOneEntry)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushAtTheCap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFileAtomicSameBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutboxFileText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadOutbox)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PumpOneCamera720p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TakeAndDecode720p)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
