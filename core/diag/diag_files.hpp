#pragma once
// The two diagnostics files in the hub home directory: diag-state.json (sequence counter and
// daily counters) and diag-queue.jsonl (events not yet acknowledged). Reading never fails;
// every write step reports its own text. Whole read-modify-write cycles hold
// lock_diag_files() from the first load to the last rename. The queue is a line journal: an
// event appends its line, acknowledged ones are named in diag-queue.jsonl.dropped until the
// file is next rewritten whole.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/line_journal.hpp"
#include "core/diag/diag_record.hpp"
#include "core/platform/fs.hpp"

namespace hub::diag {

inline constexpr std::string_view kDiagStateFileName = "diag-state.json";
inline constexpr std::string_view kDiagQueueFileName = "diag-queue.jsonl";
// Where a queue file that could not be read at all is kept (the newest one only).
inline constexpr std::string_view kDiagQueueBadFileName = "diag-queue.jsonl.bad";
// Sequence numbers of events that left the queue since it was last rewritten, one a line.
inline constexpr std::string_view kDiagQueueDropFileName = "diag-queue.jsonl.dropped";

// The queue's records for its journal.
struct DiagQueueCodec {
  using Entry = StoredDiagEvent;
  using Key = std::uint64_t;
  using Marks = std::uint64_t;  // the highest seq the file has held
  static constexpr std::string_view kFile = kDiagQueueFileName;
  static constexpr std::string_view kDropFile = kDiagQueueDropFileName;
  static constexpr std::string_view kCompanion = kDiagStateFileName;
  static constexpr std::size_t kCap = 2000;
  // A file that is not UTF-8 reads as empty and is moved aside (see load_diag_queue).
  static std::expected<std::string, std::string> read(const std::filesystem::path& path);
  static std::vector<StoredDiagEvent> parse(std::string_view text);
  static std::string line(const StoredDiagEvent& event);
  static std::uint64_t key(const StoredDiagEvent& event) { return event.seq; }
  static std::string drop_line(std::uint64_t seq);
  static std::optional<std::uint64_t> parse_drop(std::string_view line);
  static void mark(std::uint64_t& highest, const StoredDiagEvent& event);
};
using DiagQueueJournal = base::LineJournal<DiagQueueCodec>;

// The queue journal of `home`, read again if somebody else wrote the files, under its own
// lock (taken after lock_diag_files() when both are held).
base::JournalShelf<DiagQueueCodec>::Open open_diag_queue(const std::filesystem::path& home);

// The queue's error text for a failed journal write.
std::string diag_queue_write_error(const base::JournalWriteError& error);

// The one lock of this process over both files. Not recursive; never held across co_await.
[[nodiscard]] std::unique_lock<std::mutex> lock_diag_files();

// The state in `home`; a missing, unreadable or corrupt file gives the default state.
DiagStateFile load_diag_state(const std::filesystem::path& home);

// The readable events of the queue in file order, less those the drop file names. A file that
// is not UTF-8 counts as empty and is moved aside to diag-queue.jsonl.bad with one warning, so
// the next rewrite does not destroy it.
std::vector<StoredDiagEvent> load_diag_queue(const std::filesystem::path& home);

// Both write the whole file (the state indented, the queue one compact line per event),
// creating `home` when needed; the file holds either the old or the new content. An unsynced
// state is for the appends, whose queue lines vouch for the counter until the next rewrite.
std::expected<void, std::string> save_diag_state(const std::filesystem::path& home,
                                                 const DiagStateFile& state,
                                                 platform::Sync sync = platform::Sync::Durable);
std::expected<void, std::string> save_diag_queue(const std::filesystem::path& home,
                                                 const std::vector<StoredDiagEvent>& events);

// The queue file's text for these events, as a rewrite leaves it.
std::string diag_queue_text(const std::vector<StoredDiagEvent>& events);

}  // namespace hub::diag
