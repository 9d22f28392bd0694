// The outbox index against a plain scan of the list, over long runs of the changes the outbox
// makes: pushes, cap drops, replaced updates, uploads, entries changed in place, and a list
// changed behind the index's back.
#include "core/vision/outbox_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace hub::vision {
namespace {

using nlohmann::json;

OutboxEntry entry(int id, bool p1, std::vector<std::string> frames) {
  OutboxEntry e;
  e.entry_id = "e" + std::to_string(id);
  e.payload = json{{"event_id", "ev"}, {"severity", p1 ? "P1" : "P2"}};
  if (!frames.empty()) {
    e.keyframe_file = frames.front();
    for (std::size_t i = 1; i < frames.size(); ++i) {
      e.extra_keyframes.push_back({"r" + std::to_string(i), frames[i]});
    }
  }
  return e;
}

std::size_t scanned_victim(const std::vector<OutboxEntry>& list) {
  const auto it = std::ranges::find_if_not(list, is_p1);
  return it == list.end() ? 0 : static_cast<std::size_t>(it - list.begin());
}

std::set<std::string> scanned_gone(const std::vector<OutboxEntry>& list,
                                   const std::vector<OutboxEntry>& removed) {
  std::set<std::string> gone;
  auto add = [&](const OutboxEntry& e, auto f) {
    if (e.keyframe_file) f(*e.keyframe_file);
    for (const ExtraKeyframe& k : e.extra_keyframes) f(k.file);
  };
  for (const OutboxEntry& e : removed) add(e, [&](const std::string& n) { gone.insert(n); });
  for (const OutboxEntry& e : list) add(e, [&](const std::string& n) { gone.erase(n); });
  return gone;
}

class OutboxIndexRun : public ::testing::Test {
 protected:
  // One change through the index, checked against the scans.
  void commit(const std::vector<OutboxEntry>& added, const std::vector<OutboxEntry>& removed,
              bool in_place = false) {
    const std::vector<std::string> gone = index_change(index_, list_, added, removed, in_place);
    const std::set<std::string> unique(gone.begin(), gone.end());
    ASSERT_EQ(unique.size(), gone.size()) << "a name given twice";
    ASSERT_EQ(unique, scanned_gone(list_, removed)) << "after step " << step_;
  }
  void check_victim() {
    if (list_.empty()) return;
    const std::size_t want = scanned_victim(list_);
    ASSERT_EQ(cap_victim(index_, list_), want) << "after step " << step_;
  }
  OutboxEntry fresh() {
    // Few names, so that entries share files and files come back after they went.
    std::vector<std::string> frames;
    for (int n = static_cast<int>(rng_() % 3); n > 0; --n) {
      frames.push_back("kf-" + std::to_string(rng_() % 12) + ".jpg");
    }
    return entry(next_id_++, rng_() % 3 != 0, std::move(frames));
  }
  std::size_t pick() { return rng_() % list_.size(); }

  OutboxIndex index_;
  std::vector<OutboxEntry> list_;
  std::mt19937 rng_{20261227};
  int next_id_ = 0;
  int step_ = 0;
};

TEST_F(OutboxIndexRun, AnswersAsAScanOfTheListWould) {
  for (step_ = 0; step_ < 4000; ++step_) {
    const unsigned op = list_.size() < 4 ? 0 : rng_() % 8;
    if (op <= 2) {  // a push, with the cap at 24
      std::vector<OutboxEntry> added{fresh()}, removed;
      list_.push_back(added.front());
      while (list_.size() > 24) {
        check_victim();
        removed.push_back(take_entry(index_, list_, cap_victim(index_, list_)));
      }
      commit(added, removed);
    } else if (op == 3) {  // an update replacing the queued one of its event
      std::vector<OutboxEntry> added{fresh()}, removed;
      removed.push_back(take_entry(index_, list_, pick()));
      list_.push_back(added.front());
      commit(added, removed);
    } else if (op == 4) {  // an upload: entries anywhere go, the list is rebuilt
      std::vector<OutboxEntry> kept, removed;
      for (OutboxEntry& e : list_) (rng_() % 4 == 0 ? removed : kept).push_back(std::move(e));
      list_ = std::move(kept);
      commit({}, removed, true);
    } else if (op == 5) {  // a severity changed in place
      OutboxEntry& e = list_[pick()];
      e.payload["severity"] = is_p1(e) ? "P2" : "P1";
      commit({}, {}, true);
    } else if (op == 6) {  // the front taken out behind the index's back
      list_.erase(list_.begin(), list_.begin() + static_cast<std::ptrdiff_t>(pick() / 2 + 1));
    } else {  // an entry taken out and recorded as a plain removal
      std::vector<OutboxEntry> removed;
      const std::size_t at = pick();
      removed.push_back(std::move(list_[at]));
      list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(at));
      commit({}, removed);
    }
    check_victim();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace hub::vision
