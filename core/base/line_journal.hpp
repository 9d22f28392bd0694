#pragma once
// A queue kept in a file of one line per entry that only grows between rewrites: a new entry
// appends its line (synced before the call returns), an entry that leaves appends its key to a
// drop file beside it (not synced: a lost drop only brings an entry back). The file is
// rewritten whole from the list when its dead lines outnumber the live ones, and at the first
// change after it was read when it is not exactly the list's lines; readers of the file alone
// see every live entry, in order. The list stays in memory for as long as nobody else writes
// the files, which their stamps are checked for on every use. Not thread-safe: callers lock.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/fs.hpp"

namespace hub::base {

// What stat(2) says of a file; equal stamps mean nobody has written it in between.
struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

struct JournalWriteError {
  bool rename = false;  // the move of a rewrite over the file failed, not the write
  std::string cause;
};

// The record-free half: the two files and how far they follow the list.
class JournalFiles {
 public:
  // `companion` (may be empty) is synced before every rewrite: a file whose content the
  // dropped lines vouch for until then, written unsynced by the caller.
  JournalFiles(std::filesystem::path main, std::filesystem::path drops,
               std::filesystem::path companion);
  ~JournalFiles();
  JournalFiles(const JournalFiles&) = delete;
  JournalFiles& operator=(const JournalFiles&) = delete;

  const std::filesystem::path& main() const { return main_; }
  const std::filesystem::path& drops() const { return drops_; }

  // Whether both files are as this object last left or read them.
  bool unchanged() const;
  // After a read of `main_stamp` (none: missing) and the drop file: whether the file is
  // exactly the list's lines, and how many of its entries are dead.
  void adopt(std::optional<FileStamp> main_stamp, bool appendable, std::size_t dead);
  void forget() { known_ = false; }

  // Whether the file holds anything but the list's lines.
  bool untidy() const { return !known_ || !appendable_ || dead_ > 0; }
  // Whether a change that removes `removed` entries, leaving `live`, rewrites the file.
  bool rewrite_due(std::size_t live, std::size_t removed) const;
  std::expected<void, JournalWriteError> append_lines(std::string_view lines);
  std::expected<void, JournalWriteError> append_drops(std::string_view lines, std::size_t count);
  std::expected<void, JournalWriteError> rewrite(std::string_view text);

 private:
  void remember_stamps();
  void hold_main();

  std::filesystem::path main_;
  std::filesystem::path drops_;
  std::filesystem::path companion_;
  bool known_ = false;
  bool appendable_ = false;
  std::size_t dead_ = 0;
  std::optional<FileStamp> main_stamp_;
  std::optional<FileStamp> drops_stamp_;
  // Kept open so the file's inode is not handed to another file while stamps are compared.
  int held_fd_ = -1;
};

// The keys a drop file names; an unfinished last line counts as never written.
template <typename Key, typename Parse>
std::pair<std::set<Key>, std::size_t> parse_drop_lines(std::string_view text, Parse parse) {
  std::set<Key> keys;
  std::size_t lines = 0;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) break;
    ++lines;
    if (std::optional<Key> key = parse(text.substr(0, lf))) keys.insert(std::move(*key));
    text.remove_prefix(lf + 1);
  }
  return {std::move(keys), lines};
}

// The list of a journal file. `Codec` gives the record's form:
//   Entry, Key, Marks (a summary of every entry the file held since it was last read);
//   kFile, kDropFile, kCompanion (names in the directory; kCompanion may be empty), kCap;
//   read(path) -> expected<string, string> (text of the file, "" when missing);
//   parse(text) -> vector<Entry>; line(entry) -> string with its LF; key(entry) -> Key;
//   drop_line(key) -> string with its LF; parse_drop(line) -> optional<Key>;
//   mark(Marks&, entry).
template <typename Codec>
class LineJournal {
 public:
  using Entry = typename Codec::Entry;
  using Key = typename Codec::Key;
  using Marks = typename Codec::Marks;

  LineJournal(std::filesystem::path main, std::filesystem::path drops, std::size_t cap,
              std::filesystem::path companion = {})
      : files_(std::move(main), std::move(drops), std::move(companion)), cap_(cap) {}

  // Reads the files again when somebody else has written them (or on first use). An error is
  // the codec's read error; the list is then empty and the next use reads again.
  std::expected<void, std::string> sync() {
    if (files_.unchanged()) return {};
    entries_.clear();
    marks_ = Marks{};  // whoever wrote the files last says what they hold
    const std::optional<FileStamp> stamp = file_stamp(files_.main());
    auto text = Codec::read(files_.main());
    if (!text) {
      files_.forget();
      return std::unexpected(std::move(text.error()));
    }
    std::vector<Entry> all = Codec::parse(*text);
    for (const Entry& e : all) Codec::mark(marks_, e);
    // Appending goes on only onto a file that holds nothing but whole lines of our own form.
    bool appendable = *text == text_of(all);
    const std::size_t lines = all.size();
    std::size_t drop_lines = 0;
    if (auto drops = platform::read_file(files_.drops()); drops && !drops->empty()) {
      auto [gone, count] = parse_drop_lines<Key>(*drops, Codec::parse_drop);
      drop_lines = count;
      appendable = appendable && drops->ends_with('\n');
      std::erase_if(all, [&](const Entry& e) { return gone.contains(Codec::key(e)); });
    }
    entries_ = std::move(all);
    files_.adopt(stamp, appendable, std::max(drop_lines, lines - entries_.size()));
    return {};
  }

  const std::vector<Entry>& entries() const { return entries_; }
  const Marks& marks() const { return marks_; }
  // Queues the entry, then drops the oldest above the cap; returns those.
  std::expected<std::vector<Entry>, JournalWriteError> push(Entry entry) {
    const std::size_t live = std::min(entries_.size() + 1, cap_);
    const bool whole = files_.rewrite_due(live, entries_.size() + 1 - live);
    std::vector<Entry> capped;
    std::string line = Codec::line(entry);
    entries_.push_back(std::move(entry));
    if (entries_.size() > cap_) {
      const auto excess = static_cast<std::ptrdiff_t>(entries_.size() - cap_);
      capped.assign(std::make_move_iterator(entries_.begin()),
                    std::make_move_iterator(entries_.begin() + excess));
      entries_.erase(entries_.begin(), entries_.begin() + excess);
    }
    if (whole) {
      if (auto r = rewrite_file(); !r) {
        undo_push(capped);
        return std::unexpected(std::move(r.error()));
      }
      for (const Entry& e : entries_) Codec::mark(marks_, e);
      return capped;
    }
    if (auto r = files_.append_lines(line); !r) {
      undo_push(capped);
      return std::unexpected(std::move(r.error()));
    }
    Codec::mark(marks_, entries_.back());
    // The entry is queued whatever happens to the record of the cap: read again, the file
    // gives the capped ones back for the next push to drop.
    if (!record_drops(capped)) files_.forget();
    return capped;
  }

  // Drops the entries with these keys; returns how many went. A change that leaves the
  // file exactly the list writes nothing.
  std::expected<std::size_t, JournalWriteError> remove(const std::set<Key>& keys) {
    std::vector<Entry> gone;
    std::vector<Entry> kept;
    kept.reserve(entries_.size());
    for (Entry& e : entries_) {
      (keys.contains(Codec::key(e)) ? gone : kept).push_back(std::move(e));
    }
    entries_ = std::move(kept);
    auto recorded =
        files_.rewrite_due(entries_.size(), gone.size()) ? rewrite_file() : record_drops(gone);
    if (!recorded) {
      files_.forget();  // the list is ahead of the file: read it again
      return std::unexpected(std::move(recorded.error()));
    }
    return gone.size();
  }

  // The file rewritten from the list when it holds dead or foreign lines (at start-up).
  std::expected<void, JournalWriteError> compact() {
    if (!files_.untidy()) return {};
    auto r = rewrite_file();
    if (!r) files_.forget();
    return r;
  }

  // The file rewritten from `entries` (the drop file removed).
  std::expected<void, JournalWriteError> replace(std::vector<Entry> entries) {
    entries_ = std::move(entries);
    for (const Entry& e : entries_) Codec::mark(marks_, e);
    auto r = rewrite_file();
    if (!r) files_.forget();
    return r;
  }

  static std::string text_of(const std::vector<Entry>& entries) {
    std::string text;
    for (const Entry& e : entries) text += Codec::line(e);
    return text;
  }

 private:
  std::expected<void, JournalWriteError> rewrite_file() {
    return files_.rewrite(text_of(entries_));
  }

  std::expected<void, JournalWriteError> record_drops(const std::vector<Entry>& gone) {
    if (gone.empty()) return {};
    std::string lines;
    for (const Entry& e : gone) lines += Codec::drop_line(Codec::key(e));
    return files_.append_drops(lines, gone.size());
  }

  void undo_push(std::vector<Entry>& capped) {
    entries_.pop_back();
    entries_.insert(entries_.begin(), std::make_move_iterator(capped.begin()),
                    std::make_move_iterator(capped.end()));
    files_.forget();
  }

  JournalFiles files_;
  std::size_t cap_;
  std::vector<Entry> entries_;
  Marks marks_{};
};

// One journal per directory for the whole process, each behind one lock; the few directories
// used last are kept (the hub uses one, tests many).
template <typename Codec>
class JournalShelf {
 public:
  struct Open {
    std::unique_lock<std::mutex> lock;
    LineJournal<Codec>& journal;
  };

  Open open(const std::filesystem::path& dir) {
    std::unique_lock lock(mu_);
    const std::filesystem::path key = dir.lexically_normal();
    auto it = journals_.find(key);
    if (it == journals_.end()) {
      if (journals_.size() >= kKept) journals_.erase(oldest());
      const std::filesystem::path companion =
          Codec::kCompanion.empty() ? std::filesystem::path() : dir / Codec::kCompanion;
      auto journal = std::make_unique<LineJournal<Codec>>(
          dir / Codec::kFile, dir / Codec::kDropFile, Codec::kCap, companion);
      it = journals_.emplace(key, Slot{std::move(journal), 0}).first;
    }
    it->second.used = ++uses_;
    return Open{std::move(lock), *it->second.journal};
  }

 private:
  static constexpr std::size_t kKept = 4;
  struct Slot {
    std::unique_ptr<LineJournal<Codec>> journal;
    std::uint64_t used = 0;
  };
  auto oldest() {
    auto victim = journals_.begin();
    for (auto it = journals_.begin(); it != journals_.end(); ++it) {
      if (it->second.used < victim->second.used) victim = it;
    }
    return victim;
  }

  std::mutex mu_;
  std::map<std::filesystem::path, Slot> journals_;
  std::uint64_t uses_ = 0;
};

}  // namespace hub::base
