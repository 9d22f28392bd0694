// How the outbox keeps its file between rewrites: appended lines, the drop file, updates that
// replace their queued predecessor, what survives a kill, and on which threads it writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/fs.hpp"
#include "core/rt/runtime.hpp"
#include "core/vision/detection_outbox.hpp"
#include "core/vision/event_clips.hpp"
#include "testing/temp_env.hpp"

namespace hub::vision {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json state(const std::string& event, const std::string& lifecycle, int tick = 0,
           const char* severity = "P2") {
  return json{{"event_id", event},
              {"lifecycle", lifecycle},
              {"severity", severity},
              {"detail", {{"outage_s", tick}}},
              {"delayed", false}};
}

// "event/lifecycle/tick" of each entry, in list order.
std::vector<std::string> states(const std::vector<OutboxEntry>& list) {
  std::vector<std::string> out;
  for (const OutboxEntry& e : list) {
    out.push_back(e.payload.value("event_id", "") + "/" + e.payload.value("lifecycle", "") + "/" +
                  std::to_string(e.payload["detail"].value("outage_s", -1)));
  }
  return out;
}

class OutboxJournal : public ::testing::Test {
 protected:
  void push(DetectionOutbox& box, json payload, PushKind kind = PushKind::Event,
            std::optional<std::string> jpeg = {}) {
    auto r = rt_.block_on(push_outbox_event(box, std::move(payload), std::move(jpeg), {}, kind));
    ASSERT_TRUE(r) << r.error();
  }
  std::vector<OutboxEntry> snapshot(DetectionOutbox& box) {
    return rt_.block_on(outbox_snapshot(box));
  }
  // What the upload does to a failed entry, and to a delivered one.
  static boost::asio::awaitable<void> mark_failed(DetectionOutbox& box, std::string id) {
    auto list = co_await box.entries.write();
    for (OutboxEntry& e : *list) {
      if (e.entry_id != id) continue;
      ++e.attempts;
      e.payload["delayed"] = true;
    }
    OutboxChange change;
    change.changed_in_place = true;
    co_await outbox_commit(box, *list, std::move(change));
  }
  static boost::asio::awaitable<void> remove(DetectionOutbox& box, std::string id) {
    auto list = co_await box.entries.write();
    OutboxChange change;
    for (auto it = list->begin(); it != list->end();) {
      if (it->entry_id == id) {
        change.removed.push_back(std::move(*it));
        it = list->erase(it);
      } else {
        ++it;
      }
    }
    co_await outbox_commit(box, *list, std::move(change));
  }
  // An entry's severity changed where it stands, as only the upload changes entries.
  static boost::asio::awaitable<void> set_severity(DetectionOutbox& box, std::string id,
                                                   std::string severity) {
    auto list = co_await box.entries.write();
    for (OutboxEntry& e : *list) {
      if (e.entry_id == id) e.payload["severity"] = severity;
    }
    OutboxChange change;
    change.changed_in_place = true;
    co_await outbox_commit(box, *list, std::move(change));
  }
  // What a restart would load now.
  std::vector<OutboxEntry> reloaded() { return snapshot(*load_outbox(dir_)); }

  hub::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  rt::Runtime rt_{2, 2};
};

TEST_F(OutboxJournal, AnUpdateReplacesOnlyTheQueuedUpdateOfItsOwnEvent) {
  auto box = load_outbox(dir_, &rt_.blocking_pool());
  push(*box, state("cam-off", "triggered"));
  push(*box, state("door", "triggered"));
  for (int tick = 1; tick <= 40; ++tick) {
    push(*box, state("cam-off", "ongoing", tick), PushKind::Update);
    if (tick % 10 == 0) push(*box, state("door", "ongoing", tick), PushKind::Update);
  }
  // A reopening is a state of its own: the next update does not take its place.
  push(*box, state("cam-off", "ongoing", 41));
  push(*box, state("cam-off", "ongoing", 42), PushKind::Update);
  push(*box, state("cam-off", "recovered", 43));

  const std::vector<std::string> want{"cam-off/triggered/0", "door/triggered/0",
                                      "door/ongoing/40",     "cam-off/ongoing/41",
                                      "cam-off/ongoing/42",  "cam-off/recovered/43"};
  EXPECT_EQ(states(snapshot(*box)), want);
  EXPECT_EQ(states(reloaded()), want);
  // Between rewrites outbox.jsonl keeps only whole lines of the documented form.
  const std::string text = platform::read_file(dir_ / "outbox.jsonl").value_or("");
  EXPECT_TRUE(text.ends_with('\n'));
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(parse_outbox_text(text).size(), lines);
}

TEST_F(OutboxJournal, AReplacingUpdateKeepsTheDelayOfTheOneItReplaces) {
  auto box = load_outbox(dir_);
  push(*box, state("ev", "ongoing", 1), PushKind::Update);
  const std::string first = snapshot(*box).at(0).entry_id;
  rt_.block_on(mark_failed(*box, first));
  rt_.block_on(mark_failed(*box, first));
  push(*box, state("ev", "ongoing", 2), PushKind::Update);

  const auto list = reloaded();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NE(list[0].entry_id, first);  // an upload of the old one cannot remove the new one
  EXPECT_EQ(list[0].attempts, 2u);
  EXPECT_EQ(list[0].payload["delayed"], true);
  EXPECT_EQ(list[0].payload["detail"]["outage_s"], 2);
}

TEST_F(OutboxJournal, UploadsAndTheCapAreDropsThatARestartApplies) {
  std::vector<OutboxEntry> full;
  for (std::size_t i = 0; i < kOutboxCap; ++i) {
    full.push_back({"old-" + std::to_string(i),
                    state("old-" + std::to_string(i), "triggered"),
                    std::nullopt,
                    {},
                    "2024-05-01T08:15:30+00:00",
                    0});
  }
  auto box = std::make_shared<DetectionOutbox>(dir_, std::move(full));
  push(*box, state("a", "triggered"));  // the first change writes the file whole
  const auto whole = fs::file_size(dir_ / "outbox.jsonl");
  push(*box, state("b", "triggered"));
  // The cap drop left no record: a load would take the same oldest entry again.
  EXPECT_EQ(platform::read_file(dir_ / kOutboxDropFile).value_or("").find("old-1\""),
            std::string::npos);
  EXPECT_EQ(reloaded().front().entry_id, "old-2");
  rt_.block_on(remove(*box, "old-100"));

  // Two pushes at the cap dropped old-0 and old-1; the file only grew by one line.
  EXPECT_LT(fs::file_size(dir_ / "outbox.jsonl") - whole, 1000u);
  const auto list = reloaded();
  ASSERT_EQ(list.size(), kOutboxCap - 1);
  EXPECT_EQ(list.front().entry_id, "old-2");
  EXPECT_EQ(list.back().payload["event_id"], "b");
  EXPECT_EQ(std::ranges::count(list, "old-100", &OutboxEntry::entry_id), 0);
  EXPECT_EQ(list, snapshot(*box));
}

// The cap and the key frame files keep following the queue as it changes between drops: the
// run of P1 at the front shrinks, an entry of it becomes P2, two entries share a file.
TEST_F(OutboxJournal, TheCapFollowsTheQueueAcrossChanges) {
  std::vector<OutboxEntry> full;
  for (std::size_t i = 0; i < kOutboxCap; ++i) {
    const std::string id = "old-" + std::to_string(i);
    OutboxEntry e{id,
                  state(id, "triggered", 0, i < 3 ? "P1" : "P2"),
                  std::nullopt,
                  {},
                  "2024-05-01T08:15:30+00:00",
                  0};
    if (i == 4 || i == 5) e.keyframe_file = "kf-shared.jpg";
    full.push_back(std::move(e));
  }
  ASSERT_TRUE(platform::write_file_atomic(dir_ / "kf-shared.jpg", "J"));
  auto box = std::make_shared<DetectionOutbox>(dir_, std::move(full), &rt_.blocking_pool());
  // The four oldest, in memory and as a restart would load them.
  auto front = [&] {
    const auto list = snapshot(*box);
    EXPECT_TRUE(list == reloaded());
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < 4; ++i) ids.push_back(list.at(i).entry_id);
    return ids;
  };
  using Ids = std::vector<std::string>;

  push(*box, state("a", "triggered"));
  EXPECT_EQ(front(), (Ids{"old-0", "old-1", "old-2", "old-4"}));
  rt_.block_on(remove(*box, "old-1"));
  push(*box, state("b", "triggered"));  // back at the cap
  push(*box, state("c", "triggered"));
  EXPECT_EQ(front(), (Ids{"old-0", "old-2", "old-5", "old-6"}));
  EXPECT_TRUE(fs::exists(dir_ / "kf-shared.jpg"));  // old-5 still names it
  push(*box, state("d", "triggered"));
  EXPECT_EQ(front(), (Ids{"old-0", "old-2", "old-6", "old-7"}));
  EXPECT_FALSE(fs::exists(dir_ / "kf-shared.jpg"));
  rt_.block_on(set_severity(*box, "old-0", "P2"));
  push(*box, state("e", "triggered"));
  EXPECT_EQ(front(), (Ids{"old-2", "old-6", "old-7", "old-8"}));
}

TEST_F(OutboxJournal, ManyDropsEndInOneWholeRewrite) {
  auto box = load_outbox(dir_);
  push(*box, state("keep", "triggered"));
  for (int tick = 1; tick <= 600; ++tick)
    push(*box, state("ev", "ongoing", tick), PushKind::Update);
  // 600 replaced updates: the drop file was folded into a rewrite at least once.
  const std::string text = platform::read_file(dir_ / "outbox.jsonl").value_or("");
  EXPECT_LT(parse_outbox_text(text).size(), 300u);
  EXPECT_EQ(states(reloaded()), (std::vector<std::string>{"keep/triggered/0", "ev/ongoing/600"}));
}

// The pushing side of the kill test, run as a child process of it: pushes an event and three
// updates of it at a time into HUB_OUTBOX_KILL_DIR and writes one byte to the descriptor
// HUB_OUTBOX_KILL_ACK after each event push has returned.
TEST_F(OutboxJournal, KillChild) {
  const char* dir = std::getenv("HUB_OUTBOX_KILL_DIR");
  const char* ack_fd = std::getenv("HUB_OUTBOX_KILL_ACK");
  if (dir == nullptr || ack_fd == nullptr) GTEST_SKIP() << "run by AKillLosesNoPushThatReturned";
  const int acks = std::atoi(ack_fd);
  auto box = load_outbox(dir, &rt_.blocking_pool());
  for (int i = 0;; ++i) {
    const std::string ev = "ev-" + std::to_string(i);
    (void)rt_.block_on(push_outbox_event(*box, state(ev, "triggered"), std::nullopt, {}));
    const char ack = 'a';
    if (::write(acks, &ack, 1) != 1) ::_exit(1);
    for (int u = 0; u < 3; ++u) {
      (void)rt_.block_on(
          push_outbox_event(*box, state(ev, "ongoing", u), std::nullopt, {}, PushKind::Update));
    }
  }
}

// A hub killed between pushes, during an append or a rewrite keeps every push it made.
TEST_F(OutboxJournal, AKillLosesNoPushThatReturned) {
  int acks[2];
  ASSERT_EQ(::pipe(acks), 0);
  // Made before the fork: the child of a threaded process only calls exec.
  std::vector<std::string> env{"HUB_OUTBOX_KILL_DIR=" + dir_.string(),
                               "HUB_OUTBOX_KILL_ACK=" + std::to_string(acks[1])};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "vision_test", filter = "--gtest_filter=OutboxJournal.KillChild";
  char* argv[] = {self.data(), filter.data(), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  ::close(acks[1]);
  int acknowledged = 0;
  char c = 0;
  while (acknowledged < 400 && ::read(acks[0], &c, 1) == 1) {
    ++acknowledged;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(acks[0]);
  ASSERT_EQ(acknowledged, 400);

  std::set<std::string> opened;
  for (const OutboxEntry& e : reloaded()) {
    if (e.payload["lifecycle"] == "triggered") opened.insert(e.payload["event_id"]);
  }
  for (int i = 0; i < acknowledged; ++i) {
    EXPECT_TRUE(opened.contains("ev-" + std::to_string(i))) << i;
  }
}

// Key frames, appends, drops and rewrites all run on the blocking pool, never on the thread of
// the runtime that drives the worker.
TEST_F(OutboxJournal, NoOutboxOrKeyFrameWriteRunsOnAnIoThread) {
  hub::testing::TempHome home;
  auto runtime = new_detect_runtime(home.root() / "vision-detect", nullptr, &rt_.blocking_pool());
  std::mutex mu;
  std::vector<std::string> on_io;
  std::size_t writes = 0;
  auto& io = rt_.io_context();
  runtime->outbox->on_write = [&](const fs::path& p) {
    std::lock_guard lock(mu);
    ++writes;
    if (io.get_executor().running_in_this_thread()) on_io.push_back(p.filename().string());
  };
  EventRecord r;
  r.event_id = "E1";
  r.event_type = "camera_offline";
  r.lifecycle = "triggered";
  const EventKey key = make_event_key("cam-1", "camera_offline", "");
  EventContext ctx;
  ctx.camera_id = "cam-1";
  EventFrames frames;
  frames.keyframe = "JPEG";
  frames.extra = {{"onset", "JPEG-onset"}};
  std::vector<DetectAction> opened{action::Opened{r}};
  rt_.block_on(process_detect_event(runtime, ctx, key, opened, frames));
  for (int tick = 0; tick < 300; ++tick) {
    r.lifecycle = "ongoing";
    r.detail = json{{"outage_s", tick}};
    std::vector<DetectAction> updated{action::Updated{r}};
    rt_.block_on(process_detect_event(runtime, ctx, key, updated, {}));
  }
  std::vector<DetectAction> paused{action::AutoPause{"cam-1", "camera_offline", "flap"}};
  rt_.block_on(process_detect_event(runtime, ctx, key, paused, {}));
  rt_.block_on(mark_failed(*runtime->outbox, "none"));

  EXPECT_GT(writes, 300u);
  EXPECT_TRUE(on_io.empty()) << on_io.front();
  EXPECT_EQ(load_paused_detectors(*runtime), (std::vector<std::string>{"cam-1|camera_offline"}));
}

}  // namespace
}  // namespace hub::vision
