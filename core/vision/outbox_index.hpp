#pragma once
// What a push looks up in the outbox list, kept so that a push to a full queue costs about what
// one to an empty queue does: where the run of "P1" entries at the front ends (the cap drops
// the first entry after it) and how many entries name each key frame file (a removed entry's
// file goes once none does).
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/vision/outbox_record.hpp"

namespace hub::vision {

// Guarded by the outbox's lock, like the list.
struct OutboxIndex {
  // Every entry up to the one of id `p1_run_last` is "P1"; it stood at p1_run - 1. Entries
  // leave and arrive only at the end, so that stays true; when the entry has moved on, the run
  // is counted again from the front. Empty: nothing known.
  std::size_t p1_run = 0;
  std::string p1_run_last;
  // Key frame file name -> how many entries of the list name it, for a list of `counted`
  // entries (none: not counted yet).
  std::map<std::string, std::size_t, std::less<>> frame_refs;
  std::optional<std::size_t> counted;
};

bool is_p1(const OutboxEntry& entry);

// Where the entry the cap drops stands: the oldest that is not "P1", else the oldest. The list
// is not empty.
std::size_t cap_victim(OutboxIndex& index, const std::vector<OutboxEntry>& list);

// Takes list[at] out, keeping the P1 run where it is.
OutboxEntry take_entry(OutboxIndex& index, std::vector<OutboxEntry>& list, std::size_t at);

// Follows a change that left `list` as it is: `added` at its end, `removed` taken out and, with
// `in_place`, entries changed where they stand (then the files are counted again and the P1 run
// forgotten; the files are also counted again when the list is not the length their counts
// were kept for). Returns the key frame names of `removed` that no entry of `list` names.
std::vector<std::string> index_change(OutboxIndex& index, const std::vector<OutboxEntry>& list,
                                      const std::vector<OutboxEntry>& added,
                                      const std::vector<OutboxEntry>& removed, bool in_place);

}  // namespace hub::vision
