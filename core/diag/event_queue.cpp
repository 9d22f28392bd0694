#include "core/diag/event_queue.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/base/log.hpp"
#include "core/base/rfc3339.hpp"
#include "core/base/version.hpp"
#include "core/diag/diag_files.hpp"
#include "core/diag/redact.hpp"
#include "core/platform/dirs.hpp"

namespace hub::diag {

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
  std::vector<StoredDiagEvent> queue = load_diag_queue(home);
  std::uint64_t candidate = 1;
  for (const StoredDiagEvent& e : queue) candidate = std::max(candidate, e.seq + 1);
  const std::uint64_t seq = std::max<std::uint64_t>({candidate, state.next_seq, 1});
  state.next_seq = seq + 1;
  if (auto saved = save_diag_state(home, state); !saved) return std::unexpected(saved.error());

  queue.push_back(stored_diag_event(event, seq, brand, std::chrono::system_clock::now()));
  if (queue.size() > kDiagQueueCap) {
    const std::size_t dropped = queue.size() - kDiagQueueCap;
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(dropped));
    log::get("diag").warn("诊断队列超上限 {} 条，已丢弃最旧 {} 条未发事件", kDiagQueueCap, dropped);
  }
  if (auto saved = save_diag_queue(home, queue); !saved) return std::unexpected(saved.error());
  return seq;
}

std::expected<std::uint64_t, std::string> queue_diag_event_in_home(const base::DiagEvent& event,
                                                                   std::string_view brand) {
  return append_diag_event(platform::hub_home_dir(), event, brand);
}

std::expected<RemovedDiagEvents, std::string> remove_diag_events(
    const std::filesystem::path& home, const std::vector<std::uint64_t>& seqs) {
  const auto lock = lock_diag_files();
  std::vector<StoredDiagEvent> queue = load_diag_queue(home);
  RemovedDiagEvents counts{queue.size(), queue.size()};
  if (seqs.empty()) return counts;
  const std::unordered_set<std::uint64_t> gone(seqs.begin(), seqs.end());
  std::erase_if(queue, [&](const StoredDiagEvent& e) { return gone.contains(e.seq); });
  if (auto saved = save_diag_queue(home, queue); !saved) return std::unexpected(saved.error());
  counts.left = queue.size();
  return counts;
}

std::vector<StoredDiagEvent> pending_diag_events(const std::filesystem::path& home,
                                                 std::size_t limit) {
  std::vector<StoredDiagEvent> queue;
  {
    const auto lock = lock_diag_files();
    queue = load_diag_queue(home);
  }
  if (queue.size() > limit) queue.resize(limit);
  return queue;
}

}  // namespace hub::diag
