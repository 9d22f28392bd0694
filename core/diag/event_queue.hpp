#pragma once
// The queue of diagnostic events in diag-queue.jsonl: appending with its sequence number and
// cap, and removing what the cloud acknowledged. Each call is one cycle under
// lock_diag_files() and blocks (the files are synced): run it on the blocking pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/diag_event.hpp"
#include "core/diag/diag_record.hpp"

namespace hub::diag {

inline constexpr std::size_t kDiagQueueCap = 2000;
inline constexpr std::string_view kDefaultBrand = "ternvale";

// The stored form of `event`: message redacted, level "warning" or "error", the program's
// version and platform.
StoredDiagEvent stored_diag_event(const base::DiagEvent& event, std::uint64_t seq,
                                  std::string_view brand,
                                  std::chrono::system_clock::time_point now);

// Appends the event (state saved first, then the queue); returns its seq.
std::expected<std::uint64_t, std::string> append_diag_event(const std::filesystem::path& home,
                                                            const base::DiagEvent& event,
                                                            std::string_view brand);

// append_diag_event in the hub home directory.
std::expected<std::uint64_t, std::string> queue_diag_event_in_home(const base::DiagEvent& event,
                                                                   std::string_view brand);

struct RemovedDiagEvents {
  std::size_t before = 0;  // queued when the cycle began
  std::size_t left = 0;
};

// Drops the events with these seq values; an empty list writes nothing.
std::expected<RemovedDiagEvents, std::string> remove_diag_events(
    const std::filesystem::path& home, const std::vector<std::uint64_t>& seqs);

// Rewrites the queue file in its own format when it holds acknowledged or unreadable lines
// (at start-up).
std::expected<void, std::string> compact_diag_queue(const std::filesystem::path& home);

// The first `limit` queued events, oldest first.
std::vector<StoredDiagEvent> pending_diag_events(const std::filesystem::path& home,
                                                 std::size_t limit);

}  // namespace hub::diag
