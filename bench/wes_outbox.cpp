// The WES outbox at its cap: one append, one acknowledgement of the oldest queued event, and
// the two together, with 2000 events queued, each timed in turn with write_file_atomic of one
// event's line (the counters "ratio" are the figures); and the atomic write of the whole
// outbox, what a rewrite per change costs at the least.
#include <benchmark/benchmark.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/paired_timing.hpp"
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

wes::NewWesEvent next_event() {
  const wes::StoredWesEvent e = queued_event(1);
  return {e.organization_id, e.device_id, e.job_id, e.event_code, e.payload, e.occurred_at};
}

// An outbox seeded with 2000 events and the keys it holds, oldest first.
struct FullOutbox {
  testing::TempDir dir;
  std::deque<wes::WesEventKey> keys;

  FullOutbox() {
    const auto events = full_outbox();
    if (!wes::write_wes_outbox(dir.path(), events)) std::abort();
    for (const auto& e : events) keys.emplace_back(e.device_id, e.device_seq);
  }
  bool append(benchmark::State& state) {
    const wes::NewWesEvent e = next_event();
    auto seq = wes::append_wes_event(dir.path(), e);
    if (!seq) {
      state.SkipWithError(seq.error().c_str());
      return false;
    }
    keys.emplace_back(e.device_id, *seq);
    while (keys.size() > wes::kOutboxCap) keys.pop_front();  // the cap's drop
    return true;
  }
  bool ack_oldest(benchmark::State& state) {
    auto r = wes::wes_outbox_ack(dir.path(), {keys.front()});
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return false;
    }
    keys.pop_front();
    return true;
  }
};

// The reference: one event's line written as a file of its own, atomically.
struct OneEventWrite {
  testing::TempDir dir;
  std::string bytes = wes::wes_outbox_text({queued_event(1)});
  bool operator()() const {
    return platform::write_file_atomic(dir.path() / wes::kOutboxFile, bytes).has_value();
  }
};

// The timed step and the reference write in turn; `refill` (untimed) brings the outbox back.
template <typename Step, typename Refill>
void paired_with_one_write(benchmark::State& state, const char* name, Step step, Refill refill) {
  FullOutbox outbox;
  const OneEventWrite reference;
  bench::PairedTiming timing;
  for (auto _ : state) {
    bool ok = false;
    const double step_us = bench::PairedTiming::time_us([&] { ok = step(outbox, state); });
    bool written = false;
    const double write_us = bench::PairedTiming::time_us([&] { written = reference(); });
    if (!ok || !written) {
      state.SkipWithError("step or write failed");
      break;
    }
    timing.add(step_us, write_us);
    state.PauseTiming();
    const bool refilled = refill(outbox, state);
    state.ResumeTiming();
    if (!refilled) break;
  }
  timing.report(state, name, "atomic_write");
}

bool nothing(FullOutbox&, benchmark::State&) { return true; }

void BM_AppendAt2000VsOneAtomicWrite(benchmark::State& state) {
  // The cap drops one each time.
  paired_with_one_write(
      state, "append", [](FullOutbox& o, benchmark::State& s) { return o.append(s); }, nothing);
}
BENCHMARK(BM_AppendAt2000VsOneAtomicWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AckOldestAt2000VsOneAtomicWrite(benchmark::State& state) {
  paired_with_one_write(
      state, "ack", [](FullOutbox& o, benchmark::State& s) { return o.ack_oldest(s); },
      [](FullOutbox& o, benchmark::State& s) { return o.append(s); });
}
BENCHMARK(BM_AckOldestAt2000VsOneAtomicWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AppendThenAckAt2000VsOneAtomicWrite(benchmark::State& state) {
  paired_with_one_write(
      state, "append_and_ack",
      [](FullOutbox& o, benchmark::State& s) { return o.append(s) && o.ack_oldest(s); }, nothing);
}
BENCHMARK(BM_AppendThenAckAt2000VsOneAtomicWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WriteFileAtomicWholeOutbox(benchmark::State& state) {
  testing::TempDir dir;
  const std::string bytes = wes::wes_outbox_text(full_outbox());
  const std::filesystem::path path = dir.path() / wes::kOutboxFile;
  for (auto _ : state) {
    auto r = platform::write_file_atomic(path, bytes);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_WriteFileAtomicWholeOutbox)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
