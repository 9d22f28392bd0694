#include "core/vision/outbox_index.hpp"

#include <algorithm>

namespace hub::vision {
namespace {

template <typename F>
void for_each_frame(const OutboxEntry& e, F f) {
  if (e.keyframe_file) f(*e.keyframe_file);
  for (const ExtraKeyframe& k : e.extra_keyframes) f(k.file);
}

void count_all(OutboxIndex& index, const std::vector<OutboxEntry>& list) {
  index.frame_refs.clear();
  for (const OutboxEntry& e : list) {
    for_each_frame(e, [&](const std::string& name) { ++index.frame_refs[name]; });
  }
}

}  // namespace

bool is_p1(const OutboxEntry& e) {
  if (!e.payload.is_object()) return false;
  auto it = e.payload.find("severity");
  return it != e.payload.end() && it->is_string() && it->get_ref<const std::string&>() == "P1";
}

std::size_t cap_victim(OutboxIndex& index, const std::vector<OutboxEntry>& list) {
  std::size_t at = 0;
  const std::size_t run = index.p1_run;
  if (run > 0 && run <= list.size() && list[run - 1].entry_id == index.p1_run_last) at = run;
  while (at < list.size() && is_p1(list[at])) ++at;
  index.p1_run = at;
  index.p1_run_last = at > 0 ? list[at - 1].entry_id : std::string();
  return at < list.size() ? at : 0;
}

OutboxEntry take_entry(OutboxIndex& index, std::vector<OutboxEntry>& list, std::size_t at) {
  OutboxEntry out = std::move(list[at]);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
  // An entry of the run left: the run's last entry moved one place to the front, or it was the
  // one that left and the entry before it ends the run now.
  if (at < index.p1_run) {
    --index.p1_run;
    if (at == index.p1_run) index.p1_run_last = at > 0 ? list[at - 1].entry_id : std::string();
  }
  return out;
}

std::vector<std::string> index_change(OutboxIndex& index, const std::vector<OutboxEntry>& list,
                                      const std::vector<OutboxEntry>& added,
                                      const std::vector<OutboxEntry>& removed, bool in_place) {
  if (in_place) {
    index.p1_run = 0;
    index.p1_run_last.clear();
  }
  const bool in_step =
      index.counted && *index.counted + added.size() == list.size() + removed.size();
  const bool recount = in_place || !in_step;
  if (recount) {
    count_all(index, list);
  } else {
    for (const OutboxEntry& e : added) {
      for_each_frame(e, [&](const std::string& name) { ++index.frame_refs[name]; });
    }
  }
  index.counted = list.size();
  std::vector<std::string> gone;
  for (const OutboxEntry& e : removed) {
    for_each_frame(e, [&](const std::string& name) {
      const auto it = index.frame_refs.find(name);
      if (it != index.frame_refs.end()) {
        // Counted again, the count is of `list` already: an entry there names it.
        if (recount || --it->second > 0) return;
        index.frame_refs.erase(it);
      }
      if (std::ranges::find(gone, name) == gone.end()) gone.push_back(name);
    });
  }
  return gone;
}

}  // namespace hub::vision
