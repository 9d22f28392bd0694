#pragma once
// The two diagnostics files in the hub home directory: diag-state.json (sequence counter and
// daily counters) and diag-queue.jsonl (events not yet acknowledged). Reading never fails;
// every write step reports its own text. Whole read-modify-write cycles hold
// lock_diag_files() from the first load to the last rename.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/diag/diag_record.hpp"

namespace hub::diag {

inline constexpr std::string_view kDiagStateFileName = "diag-state.json";
inline constexpr std::string_view kDiagQueueFileName = "diag-queue.jsonl";
// Where a queue file that could not be read at all is kept (the newest one only).
inline constexpr std::string_view kDiagQueueBadFileName = "diag-queue.jsonl.bad";

// The one lock of this process over both files. Not recursive; never held across co_await.
[[nodiscard]] std::unique_lock<std::mutex> lock_diag_files();

// The state in `home`; a missing, unreadable or corrupt file gives the default state.
DiagStateFile load_diag_state(const std::filesystem::path& home);

// The readable events of the queue in file order. A file that is not UTF-8 counts as empty
// and is moved aside to diag-queue.jsonl.bad with one warning, so the next rewrite does not
// destroy it. Call it under lock_diag_files().
std::vector<StoredDiagEvent> load_diag_queue(const std::filesystem::path& home);

// Both write the whole file (the state indented, the queue one compact line per event),
// creating `home` when needed; the file holds either the old or the new content.
std::expected<void, std::string> save_diag_state(const std::filesystem::path& home,
                                                 const DiagStateFile& state);
std::expected<void, std::string> save_diag_queue(const std::filesystem::path& home,
                                                 const std::vector<StoredDiagEvent>& events);

// The queue file's text for these events.
std::string diag_queue_text(const std::vector<StoredDiagEvent>& events);

}  // namespace hub::diag
