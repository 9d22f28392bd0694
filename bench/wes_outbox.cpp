// The WES outbox at its cap: one append and one acknowledgement with 2000 events queued, beside
// write_file_atomic of the same outbox bytes (the ratios append/write and ack/write are the
// figures). Every run reads, parses and rewrites the whole file, as the outbox does.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/fs.hpp"
#include "core/wes/wes_channel.hpp"
#include "testing/temp_env.hpp"

namespace {

using namespace hub;

constexpr std::size_t kQueued = 2000;

// A handed-back job as the poll queues it.
wes::StoredWesEvent queued_event(std::uint64_t seq) {
  return {"8d3c1a52-0f1e-4b7a-9c55-" + std::to_string(100000000000 + seq % 8),
          seq,
          "job-" + std::to_string(seq),
          "failed",
          nlohmann::json{{"instruction", "move_to:A-12-03"},
                         {"message", "这台 Hub 还没有能执行该指令的设备执行器，任务已退回。"},
                         {"reason_code", "unknown"}},
          "2026-01-02T03:04:05.006Z",
          "org-5b1e"};
}

std::vector<wes::StoredWesEvent> full_outbox() {
  std::vector<wes::StoredWesEvent> events;
  for (std::uint64_t i = 1; i <= kQueued; ++i) events.push_back(queued_event(i));
  return events;
}

void BM_AppendAt2000(benchmark::State& state) {
  testing::TempDir dir;
  if (!wes::write_wes_outbox(dir.path(), full_outbox())) state.SkipWithError("seed failed");
  const wes::StoredWesEvent e = queued_event(1);
  const wes::NewWesEvent next{e.organization_id, e.device_id, e.job_id,
                              e.event_code,      e.payload,   e.occurred_at};
  for (auto _ : state) {
    auto seq = wes::append_wes_event(dir.path(), next);  // the cap drops one each time
    if (!seq) state.SkipWithError(seq.error().c_str());
    benchmark::DoNotOptimize(seq);
  }
}
BENCHMARK(BM_AppendAt2000)->Unit(benchmark::kMillisecond);

void BM_AckAt2000(benchmark::State& state) {
  testing::TempDir dir;
  if (!wes::write_wes_outbox(dir.path(), full_outbox())) state.SkipWithError("seed failed");
  // A key that matches nothing still rewrites the whole file; the queue stays at 2000.
  const std::vector<wes::WesEventKey> keys = {{"no-such-device", 1}};
  for (auto _ : state) {
    auto r = wes::wes_outbox_ack(dir.path(), keys);
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_AckAt2000)->Unit(benchmark::kMillisecond);

void BM_WriteFileAtomicSameBytes(benchmark::State& state) {
  testing::TempDir dir;
  const std::string bytes = wes::wes_outbox_text(full_outbox());
  const std::filesystem::path path = dir.path() / wes::kOutboxFile;
  for (auto _ : state) {
    auto r = platform::write_file_atomic(path, bytes);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_WriteFileAtomicSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
