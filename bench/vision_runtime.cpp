// The detection runtime's outbox: a push at the 5,000-entry cap (one drop and a whole-file
// rewrite) against one write_file_atomic of the same bytes, and loading 5,000 lines against
// nlohmann parsing them alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/fs.hpp"
#include "core/rt/runtime.hpp"
#include "core/vision/detection_outbox.hpp"
#include "testing/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace hub::vision;
using nlohmann::json;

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

std::vector<OutboxEntry> full_queue() {
  std::vector<OutboxEntry> list;
  list.reserve(kOutboxCap);
  for (std::size_t i = 0; i < kOutboxCap; ++i) {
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

}  // namespace

BENCHMARK(BM_PushAtTheCap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFileAtomicSameBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutboxFileText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadOutbox)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseLines)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
