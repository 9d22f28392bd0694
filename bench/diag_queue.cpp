// The diagnostics files and texts: one append at 0, 1000 and 2000 queued events timed in turn
// with write_file_atomic of one event's line (the counter "ratio" is the figure; the rewrite
// of both whole files is there too, as the cost of a queue rewritten on every append);
// redaction of
// 1 KB, 64 KB and 921,600-byte texts beside a UTF-8 check of them; the log excerpt of five
// 10 MiB logs beside grep | tail on the same files.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/paired_timing.hpp"
#include "core/base/diag_event.hpp"
#include "core/diag/bundle_poll.hpp"
#include "core/diag/diag_files.hpp"
#include "core/diag/event_queue.hpp"
#include "core/diag/redact.hpp"
#include "core/platform/fs.hpp"
#include "core/platform/utf8.hpp"
#include "testing/temp_env.hpp"

namespace {

using namespace hub;

// A failed label print as the print jobs report it: a path, an address and a job number to mask.
base::DiagEvent print_failure() {
  base::DiagEvent e = base::diag_event_error(
      "label_print", "PRINT_FAILED",
      "打印失败: USB 传输失败 /home/packer/.local/share/ternvale/labels/order-20240501.zpl "
      "https://wms.example.com/api/labels?token=abc123&order=884213 job 884213");
  e.device_id = "printer:zebra-1";
  e.job_id = "job-884213";
  e.printer = base::DiagEventPrinter{"Zebra ZD421", "ZD421", "usb"};
  return e;
}

// The two files as they stand with `queued` events.
struct DiagFiles {
  std::string state;
  std::string queue;
};

DiagFiles files_with(std::size_t queued) {
  std::vector<diag::StoredDiagEvent> events;
  const auto now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < queued; ++i) {
    events.push_back(diag::stored_diag_event(print_failure(), i + 1, "ternvale", now));
  }
  diag::DiagStateFile state;
  state.next_seq = queued + 1;
  state.daily.push_back({"2024-05-01", "printer:zebra-1", 120, 3});
  testing::TempDir dir;
  if (!diag::save_diag_state(dir.path(), state)) std::abort();
  if (!diag::save_diag_queue(dir.path(), events)) std::abort();
  return {*platform::read_file(dir.path() / diag::kDiagStateFileName),
          *platform::read_file(dir.path() / diag::kDiagQueueFileName)};
}

void put_files(const std::filesystem::path& home, const DiagFiles& files) {
  if (!platform::write_file_atomic(home / diag::kDiagStateFileName, files.state) ||
      !platform::write_file_atomic(home / diag::kDiagQueueFileName, files.queue)) {
    std::abort();
  }
}

// The reference: one event's line written as a file of its own, atomically.
struct OneEventWrite {
  testing::TempDir dir;
  std::string line = diag::diag_queue_text(
      {diag::stored_diag_event(print_failure(), 1, "ternvale", std::chrono::system_clock::now())});
  bool operator()() const {
    return platform::write_file_atomic(dir.path() / diag::kDiagQueueFileName, line).has_value();
  }
};

// One append with the queue at `queued`, then the reference write, in turn. Below the cap the
// event just added is removed again outside the timing; at the cap the append itself drops the
// oldest.
void BM_AppendDiagEventVsOneAtomicWrite(benchmark::State& state) {
  const auto queued = static_cast<std::size_t>(state.range(0));
  const base::DiagEvent event = print_failure();
  testing::TempDir home;
  put_files(home.path(), files_with(queued));
  const OneEventWrite reference;
  bench::PairedTiming timing;
  for (auto _ : state) {
    std::expected<std::uint64_t, std::string> seq;
    const double append_us = bench::PairedTiming::time_us(
        [&] { seq = diag::append_diag_event(home.path(), event, "ternvale"); });
    bool written = false;
    const double write_us = bench::PairedTiming::time_us([&] { written = reference(); });
    if (!seq || !written) {
      state.SkipWithError("append or write failed");
      break;
    }
    timing.add(append_us, write_us);
    state.PauseTiming();
    if (queued < diag::kDiagQueueCap && !diag::remove_diag_events(home.path(), {*seq})) {
      state.SkipWithError("remove failed");
    }
    state.ResumeTiming();
  }
  timing.report(state, "append", "atomic_write");
}

// Both whole files as an append at this fill would leave them, written with no load,
// redaction or serialising.
void BM_WriteFileAtomicSameFiles(benchmark::State& state) {
  const auto queued = static_cast<std::size_t>(state.range(0));
  const DiagFiles after = files_with(std::min(queued + 1, diag::kDiagQueueCap));
  testing::TempDir home;
  for (auto _ : state) put_files(home.path(), after);
}

// Log-like text with something for every pass, cut to `size` bytes at a character boundary.
std::string message_text(std::size_t size) {
  static const std::string kLine =
      "2024-05-01 10:00:00  WARN 打印失败 C:\\Users\\packer\\labels\\a.zpl /var/tmp/x/y.pdf "
      "https://api.example.com/v1/jobs?id=5&sig=zz Authorization: Bearer eyJhbGciOi.x.y "
      "password=hunter2 order 123456 重量 1.25 kg 已重试 3 次\n";
  std::string out;
  while (out.size() < size) out += kLine;
  std::size_t at = size;
  while (at > 0 && (static_cast<unsigned char>(out[at]) & 0xC0) == 0x80) --at;
  out.resize(at);
  return out;
}

void BM_RedactDiagMessage(benchmark::State& state) {
  const std::string text = message_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(diag::redact_diag_message(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_IsValidUtf8(benchmark::State& state) {
  const std::string text = message_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(platform::is_valid_utf8(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

constexpr const char* kLogNames[] = {"hub.log.4", "hub.log.3", "hub.log.2", "hub.log.1", "hub.log"};

// Five 10 MiB logs, one line in eight picked by the excerpt.
class LogDir {
 public:
  LogDir() {
    for (const char* name : kLogNames) {
      std::string text;
      for (std::size_t i = 0; text.size() < (10u << 20); ++i) {
        switch (i % 8) {
          case 0:
            text += fmt::format("2024-05-01 10:{:02}:{:02}  WARN 电子秤无响应 {}\n", i / 60 % 60,
                                i % 60, i);
            break;
          case 3:
            text += fmt::format("2024-05-01 10:{:02}:{:02}  INFO diag 上报 {} 条\n", i / 60 % 60,
                                i % 60, i);
            break;
          default:
            text += fmt::format(
                "2024-05-01 10:{:02}:{:02}  INFO 打印完成 job-{} 用时 {} ms 打印机 Zebra ZD421\n",
                i / 60 % 60, i % 60, i, i % 900);
        }
      }
      text.resize(10u << 20);
      if (!platform::write_file_atomic(dir_.path() / name, text)) std::abort();
    }
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
};

const LogDir& logs() {
  static const LogDir dir;
  return dir;
}

void BM_ReadDiagLogExcerpt(benchmark::State& state) {
  const LogDir& dir = logs();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string excerpt = diag::read_diag_log_excerpt(dir.path(), 48);
    bytes = excerpt.size();
    benchmark::DoNotOptimize(excerpt.data());
  }
  state.counters["excerpt_bytes"] = static_cast<double>(bytes);
}

void BM_GrepTailSameLogs(benchmark::State& state) {
  const LogDir& dir = logs();
  std::string command = "grep -a -h -e diag -e ERROR -e WARN";
  for (const char* name : kLogNames) command += " '" + (dir.path() / name).string() + "'";
  command += " | tail -n 2000 > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("grep | tail failed");
  }
}

void QueueLengths(benchmark::internal::Benchmark* b) {
  b->ArgName("queued")->Arg(0)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
}

void TextSizes(benchmark::internal::Benchmark* b) {
  b->ArgName("bytes")->Arg(1024)->Arg(65536)->Arg(921600);
}

BENCHMARK(BM_AppendDiagEventVsOneAtomicWrite)->Apply(QueueLengths);
BENCHMARK(BM_WriteFileAtomicSameFiles)->Apply(QueueLengths);
BENCHMARK(BM_RedactDiagMessage)->Apply(TextSizes);
BENCHMARK(BM_IsValidUtf8)->Apply(TextSizes);
BENCHMARK(BM_ReadDiagLogExcerpt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepTailSameLogs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
