#include "core/diag/event_queue.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/base/log.hpp"
#include "core/base/rfc3339.hpp"
#include "core/base/version.hpp"
#include "core/diag/diag_files.hpp"
#include "core/diag/redact.hpp"
#include "core/platform/dirs.hpp"

namespace hub::diag {

static_assert(DiagQueueCodec::kCap == kDiagQueueCap);

StoredDiagEvent stored_diag_event(const base::DiagEvent& event, std::uint64_t seq,
                                  std::string_view brand,
                                  std::chrono::system_clock::time_point now) {
  StoredDiagEvent s;
  s.seq = seq;
  s.occurred_at = base::rfc3339_utc_millis(now);
  s.level = event.level == "warning" ? "warning" : "error";
  s.step = event.step;
  s.error_code = event.error_code;
  s.message = redact_diag_message(event.message);
  s.device_id = event.device_id;
  s.job_id = event.job_id;
  if (event.printer) {
    s.printer =
        PrinterSnapshot{event.printer->name, event.printer->model, event.printer->connection};
  }
  s.hub_version = std::string(base::kHubVersion);
  s.brand = std::string(brand);
  s.os = std::string(platform::kHubPlatform);
  return s;
}

std::expected<std::uint64_t, std::string> append_diag_event(const std::filesystem::path& home,
                                                            const base::DiagEvent& event,
                                                            std::string_view brand) {
  const auto lock = lock_diag_files();
  DiagStateFile state = load_diag_state(home);
  auto queue = open_diag_queue(home);
  // The highest seq the queue file has held, acknowledged lines not yet rewritten included.
  const std::uint64_t candidate = queue.journal.marks() + 1;
  const std::uint64_t seq = std::max<std::uint64_t>({candidate, state.next_seq, 1});
  state.next_seq = seq + 1;
  // The queued line itself keeps the number used until the state is synced at the next
  // rewrite of the queue.
  if (auto saved = save_diag_state(home, state, platform::Sync::Unsynced); !saved) {
    return std::unexpected(saved.error());
  }
  auto pushed =
      queue.journal.push(stored_diag_event(event, seq, brand, std::chrono::system_clock::now()));
  if (!pushed) return std::unexpected(diag_queue_write_error(pushed.error()));
  if (!pushed->empty()) {
    log::get("diag").warn("诊断队列超上限 {} 条，已丢弃最旧 {} 条未发事件", kDiagQueueCap,
                          pushed->size());
  }
  return seq;
}

std::expected<std::uint64_t, std::string> queue_diag_event_in_home(const base::DiagEvent& event,
                                                                   std::string_view brand) {
  return append_diag_event(platform::hub_home_dir(), event, brand);
}

std::expected<RemovedDiagEvents, std::string> remove_diag_events(
    const std::filesystem::path& home, const std::vector<std::uint64_t>& seqs) {
  const auto lock = lock_diag_files();
  auto queue = open_diag_queue(home);
  RemovedDiagEvents counts{queue.journal.entries().size(), queue.journal.entries().size()};
  if (seqs.empty()) return counts;
  auto removed = queue.journal.remove(std::set<std::uint64_t>(seqs.begin(), seqs.end()));
  if (!removed) return std::unexpected(diag_queue_write_error(removed.error()));
  counts.left = queue.journal.entries().size();
  return counts;
}

std::expected<void, std::string> compact_diag_queue(const std::filesystem::path& home) {
  const auto lock = lock_diag_files();
  auto queue = open_diag_queue(home);
  if (auto compacted = queue.journal.compact(); !compacted) {
    return std::unexpected(diag_queue_write_error(compacted.error()));
  }
  return {};
}

std::vector<StoredDiagEvent> pending_diag_events(const std::filesystem::path& home,
                                                 std::size_t limit) {
  auto queue = open_diag_queue(home);
  const std::vector<StoredDiagEvent>& events = queue.journal.entries();
  return {events.begin(),
          events.begin() + static_cast<std::ptrdiff_t>(std::min(limit, events.size()))};
}

}  // namespace hub::diag
