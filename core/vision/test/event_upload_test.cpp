/*
 * Runs upload passes over an outbox of vision events against a fake cloud and checks what was
 * sent, what stayed queued and what was logged. A test queues events with push, or writes entries
 * straight into the list, scripts the replies it wants to go wrong, then calls pass, which blocks
 * until the upload is done. Frames are posted to object storage before the event row is upserted,
 * so a scripted reply hits one step or the other by its target prefix. Outcomes are read from the
 * list in memory, from outbox.jsonl and the frame files on disk, and from the rows the fake holds.
 */
#include "core/vision/event_upload.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <set>

#include "core/platform/fs.hpp"
#include "core/rt/runtime.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/log_capture.hpp"
#include "testing/reply_shapes.hpp"
#include "testing/task_failures.hpp"
#include "testing/temp_env.hpp"

namespace hub::vision {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeCloud;

// The on_conflict columns, with the merge-duplicates header, make a repeated upsert of one event
// update its row, which is what lets a later pass send it again.
constexpr std::string_view kUpsertTarget =
    "/rest/v1/vision_events?on_conflict=organization_id,event_id";
constexpr std::string_view kObjects = "/storage/v1/object/crate-scope/";

class EventUpload : public ::testing::Test {
 protected:
  EventUpload() {
    fake_.create_table("vision_events");
    ctx_.organization_id = "org-1";
  }

  // A folder below the temporary root, so a test can put a file beside it and see that it is left
  // alone.
  fs::path dir() const { return tmp_.path() / "detect"; }

  // Queues an event the way a detection worker does, files included.
  void push(json payload, std::optional<std::string> main = "MAIN",
            std::vector<RoleFrame> extras = {}) {
    auto r = runtime_.block_on(
        push_outbox_event(*detect_->outbox, std::move(payload), std::move(main), extras));
    // A fatal assertion in a helper ends only the helper: the test that called push goes on after
    // the failure is recorded.
    ASSERT_TRUE(r) << r.error();
  }
  std::vector<OutboxEntry> entries() {
    return runtime_.block_on(outbox_snapshot(*detect_->outbox));
  }
  // The entries as outbox.jsonl holds them now.
  std::vector<OutboxEntry> file_entries() const {
    // A file that cannot be read counts as an empty outbox here.
    auto text = platform::read_file(dir() / "outbox.jsonl");
    return text ? parse_outbox_text(*text) : std::vector<OutboxEntry>{};
  }
  cloud::CloudClient client() {
    // Trusts the fake's own CA and nothing else, since no public authority vouches for its
    // certificate.
    return cloud::new_cloud_client(fake_.base_url(), base::Secret("anon"), "org-1",
                                   platform::http::Client::create_trusting_only(fake_.ca_pem()),
                                   runtime_.blocking_pool());
  }
  // ctx_ is read at the moment of the call, so a test can change the organization between two
  // passes.
  void pass() { runtime_.block_on(upload_vision_events(detect_, client(), ctx_)); }
  std::vector<testing::FakeRequest> sent(std::string_view method) const {
    std::vector<testing::FakeRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  // Takes any method under the REST prefix, so an empty result means that the table was not
  // touched in any way.
  std::vector<testing::FakeRequest> upserts() const {
    std::vector<testing::FakeRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.target.starts_with("/rest/v1/")) out.push_back(r);
    }
    return out;
  }
  json row(std::size_t i = 0) const { return fake_.rows("vision_events").at(i); }
  // A scripted reply serves one request. The same upload in the next pass gets the fake's normal
  // answer, which the retry tests depend on.
  void fail_upload_of(std::string path, int status = 500, std::string body = "boom") {
    fake_.script({.method = "POST",
                  .target_prefix = std::string(kObjects) + path,
                  .status = status,
                  .body = std::move(body)});
  }
  std::size_t jpeg_files() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir())) n += e.path().extension() == ".jpg";
    return n;
  }

  // Must stay ahead of detect_: members are initialized in declaration order, and the initializer
  // of detect_ calls dir(), which reads tmp_.
  testing::TempDir tmp_;
  FakeCloud fake_;
  rt::Runtime runtime_{2, 2};
  std::shared_ptr<DetectRuntime> detect_ = new_detect_runtime(dir(), nullptr);
  cloud::CloudContext ctx_;
  testing::LogCapture log_{"cloud"};
};

// An entry put straight into the list, with names a push would never make.
OutboxEntry raw_entry(std::string id, nlohmann::json payload,
                      std::optional<std::string> keyframe_file = std::nullopt,
                      std::vector<ExtraKeyframe> extras = {}) {
  // Only the struct is filled in. No frame file is written and outbox.jsonl does not change, so a
  // test that needs the file must create it.
  OutboxEntry e;
  e.entry_id = std::move(id);
  e.payload = std::move(payload);
  e.keyframe_file = std::move(keyframe_file);
  e.extra_keyframes = std::move(extras);
  return e;
}

json event(std::string id) {
  // The detail is an object, so the frame map has a place to go: {"score": 1} becomes {"score": 1,
  // "keyframes": {...}}.
  return {{"event_id", std::move(id)}, {"severity", "P2"}, {"detail", {{"score", 1}}}};
}

TEST_F(EventUpload, AnEmptyOutboxSendsNothingAndLogsNothing) {
  pass();
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(EventUpload, ADeliveredEventCarriesItsFramePathsAndLeavesWithItsFiles) {
  push(event("ev-1"), "MAIN", {{"door", "D"}, {"wide", "W"}});
  // One main frame and two extras. Checked before the pass so that the zero at the end proves
  // deletion.
  ASSERT_EQ(jpeg_files(), 3u);
  pass();

  const json r = row();
  EXPECT_EQ(r["keyframe_ref"], "vision/org-1/ev-1/keyframe.jpg");
  EXPECT_EQ(
      r["detail"],
      (json{{"score", 1},
            {"keyframes",
             {{"door", "vision/org-1/ev-1/door.jpg"}, {"wide", "vision/org-1/ev-1/wide.jpg"}}}}));
  EXPECT_EQ(fake_.object("crate-scope", "vision/org-1/ev-1/keyframe.jpg")->bytes, "MAIN");
  EXPECT_EQ(fake_.object("crate-scope", "vision/org-1/ev-1/door.jpg")->content_type, "image/jpeg");
  EXPECT_EQ(fake_.object("crate-scope", "vision/org-1/ev-1/wide.jpg")->bytes, "W");

  const auto up = upserts();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].method, "POST");
  EXPECT_EQ(up[0].target, kUpsertTarget);
  EXPECT_EQ(up[0].header("Prefer"), "resolution=merge-duplicates,return=representation");
  EXPECT_EQ(up[0].header("apikey"), "anon");

  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(file_entries().empty());
  EXPECT_EQ(jpeg_files(), 0u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(EventUpload, TheFrameMapGoesIntoDetailOnlyWhenDetailIsAnObject) {
  struct Case {
    const char* name;
    json payload;
    json want_detail;  // null: the row has no `detail`
  };
  // The map expected when the door frame is the only one sent. It replaces an older map whole: the
  // "old" role does not survive beside "door".
  const json kf = {{"keyframes", {{"door", "vision/org-1/e/door.jpg"}}}};
  const Case cases[] = {
      {"no detail", {{"event_id", "e"}}, kf},
      {"detail a string", {{"event_id", "e"}, {"detail", "text"}}, "text"},
      {"detail null", {{"event_id", "e"}, {"detail", nullptr}}, nullptr},
      {"earlier keyframes replaced",
       {{"event_id", "e"}, {"detail", {{"keyframes", {{"old", "x"}}}}}},
       kf},
  };
  std::size_t rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a main frame the row must have no keyframe_ref at all, while the extra frame is
    // still uploaded.
    push(c.payload, std::nullopt, {{"door", "D"}});
    pass();
    // The cases share event id "e", yet the fake gains one row for each, so the newest is at rows
    // - 1.
    ASSERT_EQ(fake_.rows("vision_events").size(), ++rows);
    const json r = row(rows - 1);
    // An absent detail and a null one both read as null here.
    EXPECT_EQ(r.value("detail", json()), c.want_detail);
    EXPECT_FALSE(r.contains("keyframe_ref"));
    EXPECT_TRUE(entries().empty());
  }
}

TEST_F(EventUpload, StoragePathsStayInsideTheEventsFolder) {
  struct Case {
    const char* name;
    json payload;
    std::string org;
    std::string main_path;
  };
  // Each id becomes exactly one path segment. A slash is encoded, so "a/../b" gives "a%2F..%2Fb",
  // while "." and "..", a missing id and one that is not a string become "unknown".
  const Case cases[] = {
      {"event id not a string", {{"event_id", 7}}, "org-1", "vision/org-1/unknown/keyframe.jpg"},
      {"no event id", json::object(), "org-1", "vision/org-1/unknown/keyframe.jpg"},
      {"slashes encoded",
       {{"event_id", "a/../b"}},
       "org-1",
       "vision/org-1/a%2F..%2Fb/keyframe.jpg"},
      {"dot-dot event", {{"event_id", ".."}}, "org-1", "vision/org-1/unknown/keyframe.jpg"},
      {"dot organization", {{"event_id", "e"}}, ".", "vision/unknown/e/keyframe.jpg"},
      {"organization with slash", {{"event_id", "e"}}, "o/x", "vision/o%2Fx/e/keyframe.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the requests of earlier cases, so that the two counted below belong to this one.
    fake_.clear_requests();
    ctx_.organization_id = c.org;
    // Written straight into the list: names from the payload need not make plain file names.
    {
      auto list = detect_->outbox->entries.write_blocking();
      list->push_back(raw_entry("x", c.payload, "kf.jpg"));
    }
    // The file has to exist: a missing frame is skipped silently, and then there would be no
    // upload path to check.
    ASSERT_TRUE(platform::write_file_atomic(dir() / "kf.jpg", "M"));
    pass();
    const auto posts = sent("POST");
    // The frame comes first and the upsert second. The row must name the very path the frame was
    // stored under.
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].target, std::string(kObjects) + c.main_path);
    EXPECT_EQ(json::parse(posts[1].body)["keyframe_ref"], c.main_path);
  }
}

TEST_F(EventUpload, AFailedMainFrameUploadKeepsTheEntryDelayedWithoutAnUpsert) {
  push(event("ev-1"), "MAIN", {{"door", "D"}});
  fail_upload_of("vision/org-1/ev-1/keyframe.jpg", 503, "down");
  pass();
  // A row is not sent while its main frame is missing from storage: the failed upload ends this
  // entry's turn before the upsert.
  EXPECT_TRUE(upserts().empty());
  const auto left = entries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].attempts, 1u);
  EXPECT_EQ(left[0].payload["delayed"], true);
  // The queued payload never takes the additions of a pass.
  EXPECT_FALSE(left[0].payload.contains("keyframe_ref"));
  EXPECT_FALSE(left[0].payload["detail"].contains("keyframes"));
  EXPECT_EQ(file_entries(), left);
  // Both files stay on disk, because the next pass has to send them again.
  EXPECT_EQ(jpeg_files(), 2u);
  EXPECT_EQ(log_.count("warning vision 事件上行：0 条成功、1 条待补传（首个错误：上传失败（503 "
                       "Service Unavailable）：down）"),
            1u);

  // The next pass sends every frame again and the row carries `delayed`.
  pass();
  EXPECT_EQ(row()["delayed"], true);
  EXPECT_EQ(row()["keyframe_ref"], "vision/org-1/ev-1/keyframe.jpg");
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(jpeg_files(), 0u);
}

TEST_F(EventUpload, AFailedExtraUploadLeavesOnlyThatRoleOutAndItsFileIsStillDeleted) {
  push(event("ev-1"), "MAIN", {{"door", "D"}, {"wide", "W"}});
  // An extra frame is optional, unlike the main one: its failure costs the row that role but does
  // not hold the event back.
  fail_upload_of("vision/org-1/ev-1/door.jpg");
  pass();
  EXPECT_EQ(row()["detail"]["keyframes"], (json{{"wide", "vision/org-1/ev-1/wide.jpg"}}));
  EXPECT_TRUE(entries().empty());
  // The door file goes too although it never arrived. The entry has left the outbox, so nothing
  // would send that frame later.
  EXPECT_EQ(jpeg_files(), 0u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(EventUpload, MissingFramesAreSilentAndUnreadableOnesWarn) {
  push(event("gone"), "MAIN", {{"door", "D"}});
  fs::remove(dir() / keyframe_file_name("gone"));
  fs::remove(dir() / extra_keyframe_file_name("gone", "door"));
  push(event("bad"), "MAIN", {{"door", "D"}});
  // A directory in place of each file: its metadata reads, its bytes do not.
  for (const std::string& name :
       {keyframe_file_name("bad"), extra_keyframe_file_name("bad", "door")}) {
    fs::remove(dir() / name);
    fs::create_directory(dir() / name);
  }
  pass();
  ASSERT_EQ(fake_.rows("vision_events").size(), 2u);
  for (const json& r : fake_.rows("vision_events")) {
    EXPECT_FALSE(r.contains("keyframe_ref"));
    EXPECT_FALSE(r["detail"].contains("keyframes"));
  }
  // No frame was posted for either event, yet both rows were delivered: a frame that cannot be had
  // does not block its event.
  EXPECT_EQ(sent("POST").size(), 2u);  // the two upserts only
  EXPECT_EQ(log_.count("warning vision 事件附加关键帧读取失败（跳过该帧）: "), 1u);
  EXPECT_EQ(log_.count("warning vision 事件关键帧读取失败（跳过该帧）: "), 1u);
  // Two lines in total, both for "bad". The event whose files were gone added none, and there is
  // no failure summary.
  EXPECT_EQ(log_.lines().size(), 2u);
  EXPECT_TRUE(entries().empty());
}

TEST_F(EventUpload, UpsertRepliesDecideDelivery) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool delivered;
    std::string first_error;
  };
  // A 2xx body of nothing but whitespace counts as delivered, but one with text that is not JSON
  // does not, even though the status was good.
  const Case cases[] = {
      {"2xx empty", {.status = 201, .body = " \n"}, true, ""},
      {"2xx not JSON", {.status = 200, .body = "ok!"}, false, "响应 JSON 解析失败: "},
      {"conflict status", {.status = 409, .body = "dup"}, false, "Supabase 409 Conflict: dup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed case leaves its entry queued, which would otherwise be sent again and use up the
    // reply scripted for this case.
    detect_->outbox->entries.write_blocking()->clear();
    push(event("ev"), std::nullopt);
    FakeAnswer a = c.answer;
    a.method = "POST";
    a.target_prefix = std::string(kUpsertTarget);
    fake_.script(a);
    // A capture per case keeps the summary of an earlier failure out of this count.
    testing::LogCapture log("cloud");
    pass();
    EXPECT_EQ(entries().empty(), c.delivered);
    if (c.delivered) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(log.count("条待补传（首个错误：" + c.first_error), 1u) << log.text();
    }
  }
}

TEST_F(EventUpload, TwoFailuresShowTheFirstErrorOnly) {
  push(event("ok-1"), std::nullopt);
  push(event("bad-1"), "M");
  push(event("bad-2"), std::nullopt);
  push(event("ok-2"), std::nullopt);
  fail_upload_of("vision/org-1/bad-1/keyframe.jpg", 500, "first");
  // The two upsert replies are used in order. The failed frame keeps bad-1 from reaching the
  // upsert, so the first goes to ok-1 and the second to bad-2, and ok-2 gets the normal answer.
  fake_.script({.method = "POST",
                .target_prefix = std::string(kUpsertTarget),
                .status = 200,
                .body = "[]"});  // ok-1
  fake_.script({.method = "POST",
                .target_prefix = std::string(kUpsertTarget),
                .status = 500,
                .body = "second"});  // bad-2
  pass();
  // The whole log is one line per pass, with 2 delivered and 2 waiting. The text "second" must not
  // show up in it.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "warning vision 事件上行：2 条成功、2 条待补传（首个错误：上传失败（"
                              "500 Internal Server Error）：first）"}));
  const auto left = entries();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].payload["event_id"], "bad-1");
  EXPECT_EQ(left[1].payload["event_id"], "bad-2");
}

TEST_F(EventUpload, AnEntryQueuedDuringThePassIsNeitherRemovedNorMarked) {
  push(event("sent"), "M");
  push(event("fails"), std::nullopt);
  // The delay holds the first upsert open for 300 ms, which is the time in which the new event is
  // pushed.
  fake_.script({.method = "POST",
                .target_prefix = std::string(kUpsertTarget),
                .status = 201,
                .delay = std::chrono::milliseconds(300)});
  fake_.script({.method = "POST", .target_prefix = std::string(kUpsertTarget), .status = 500});
  // pass blocks its thread, so it runs on another one. The two requests waited for are the frame
  // of "sent" and its upsert.
  auto running = std::async(std::launch::async, [this] { pass(); });
  // The pass waits on the first upsert: the outbox is free to take a new event.
  ASSERT_TRUE(fake_.wait_for_requests(2));
  push(event("new"), "N");
  // Waits for the pass to end, and rethrows what it threw, before the list is examined.
  running.get();

  const auto left = entries();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].payload["event_id"], "fails");
  EXPECT_EQ(left[0].attempts, 1u);
  EXPECT_EQ(left[1].payload["event_id"], "new");
  // The pass marks only the entries it took up at its start, so the newcomer keeps zero attempts
  // and no delayed flag.
  EXPECT_EQ(left[1].attempts, 0u);
  EXPECT_FALSE(left[1].payload.contains("delayed"));
  EXPECT_TRUE(fs::exists(dir() / keyframe_file_name("new")));
  EXPECT_FALSE(fs::exists(dir() / keyframe_file_name("sent")));
  EXPECT_EQ(file_entries(), left);
}

TEST_F(EventUpload, UpdatesMatchTheLiveListByEntryId) {
  push(event("a"), "A");
  push(event("b"), "B");
  // Entry ids are made by push, so they have to be read back before the list can be updated by id.
  const auto before = entries();
  // An id the list no longer holds is simply not found.
  runtime_.block_on(outbox_mark_failed(*detect_->outbox, {before[1].entry_id, "dropped"}));
  runtime_.block_on(outbox_remove_uploaded(*detect_->outbox, {before[0].entry_id, "dropped"}));
  const auto left = entries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].entry_id, before[1].entry_id);
  EXPECT_EQ(left[0].payload["delayed"], true);
  EXPECT_EQ(file_entries(), left);
  EXPECT_FALSE(fs::exists(dir() / keyframe_file_name("a")));
  EXPECT_TRUE(fs::exists(dir() / keyframe_file_name("b")));
}

TEST_F(EventUpload, AttemptsStopAtTheirLargestValue) {
  {
    auto list = detect_->outbox->entries.write_blocking();
    list->push_back(raw_entry("x", event("x")));
    // One more added to 4294967295 would wrap to 0 and make the entry look untried, so the counter
    // has to stay where it is.
    list->back().attempts = std::numeric_limits<std::uint32_t>::max();
  }
  runtime_.block_on(outbox_mark_failed(*detect_->outbox, {"x"}));
  EXPECT_EQ(entries()[0].attempts, std::numeric_limits<std::uint32_t>::max());
}

TEST_F(EventUpload, OnlyPlainFileNamesAreDeleted) {
  const fs::path outside = tmp_.path() / "victim.jpg";
  ASSERT_TRUE(platform::write_file_atomic(outside, "keep"));
  {
    auto list = detect_->outbox->entries.write_blocking();
    // Seen from dir(), "../victim.jpg" is the file just written in the temporary root. Both the
    // main and the extra frame name it, so both deletion paths are tried.
    list->push_back(raw_entry("x", event("x"), "../victim.jpg", {{"door", "../victim.jpg"}}));
  }
  runtime_.block_on(outbox_remove_uploaded(*detect_->outbox, {"x"}));
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(EventUpload, AFrameFileSharedWithAWaitingEntryOutlivesTheDeliveredOne) {
  // Two events of one id share their key-frame file names.
  push(event("same"), "FIRST");
  push(event("same"), "SECOND");
  // The file name depends on the event id, so the second push overwrote the first frame. Removing
  // the first entry must spare the file, because the second still needs it.
  const auto both = entries();
  runtime_.block_on(outbox_remove_uploaded(*detect_->outbox, {both[0].entry_id}));
  EXPECT_EQ(platform::read_file(dir() / keyframe_file_name("same")).value_or(""), "SECOND");
}

// Every wrong reply shape from the frame upload and from the upsert, as a 200 and as a 503:
// the pass never throws, an entry leaves only on a 2xx the upsert could read, a failed one
// stays delayed with the summary logged, and the next pass delivers it.
TEST_F(EventUpload, EveryReplyShapeKeepsUndeliveredEntriesForTheNextPass) {
  const testing::TaskFailures failures;
  const auto row_of = [this](const std::string& id) -> std::optional<json> {
    for (const json& r : fake_.rows("vision_events")) {
      if (r.value("event_id", "") == id) return r;
    }
    return std::nullopt;
  };
  struct Endpoint {
    const char* name;
    std::string prefix;
    bool reads_body;  // a 2xx body the hub must parse
  };
  const Endpoint endpoints[] = {
      {"frame upload", std::string(kObjects), false},
      {"upsert", std::string(kUpsertTarget), true},
  };
  // These names must match those in wrong_reply_shapes(). With status 200 they fail only the
  // upsert: "html" in reply to a frame upload still counts as delivered, since that body is not
  // parsed.
  const std::set<std::string> unreadable = {"past 2^64", "too deep", "html"};
  int n = 0;
  for (const Endpoint& ep : endpoints) {
    for (const testing::ReplyShape& shape : testing::wrong_reply_shapes()) {
      for (int status : {200, 503}) {
        SCOPED_TRACE(fmt::format("{} answers {} with {}", ep.name, status, shape.name));
        // A new id for each round keeps row_of from finding a row that an earlier round delivered.
        const std::string id = "ev-" + std::to_string(++n);
        push(event(id), "MAIN");
        fake_.script({.method = "POST",
                      .target_prefix = ep.prefix,
                      .status = status,
                      .body = shape.body,
                      .headers = shape.headers});
        // log_ gathers lines over the whole test, so each round compares with the count before its
        // pass.
        const std::size_t summaries = log_.count("条待补传");
        pass();
        const bool failed = status != 200 || (ep.reads_body && unreadable.contains(shape.name));
        if (!failed) {
          EXPECT_TRUE(entries().empty());
          EXPECT_EQ(log_.count("条待补传"), summaries);
          continue;
        }
        const auto left = entries();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].attempts, 1u);
        EXPECT_EQ(left[0].payload["delayed"], true);
        EXPECT_EQ(file_entries(), left);
        EXPECT_EQ(log_.count("条待补传"), summaries + 1);
        // A scripted reply stands in for the fake's own handling, so no row is stored even when
        // the status was 200.
        EXPECT_FALSE(row_of(id));

        // The scripted reply is used up, so this pass meets a working cloud and the row shows the
        // delay.
        pass();
        EXPECT_TRUE(entries().empty());
        const auto row = row_of(id);
        ASSERT_TRUE(row);
        EXPECT_EQ((*row)["delayed"], true);
        EXPECT_EQ((*row)["keyframe_ref"], "vision/org-1/" + id + "/keyframe.jpg");
      }
    }
  }
  EXPECT_EQ(jpeg_files(), 0u);
  // No background task may have failed in any round, even where the entries and the log came out
  // right.
  EXPECT_TRUE(failures.seen().empty());
}

}  // namespace
}  // namespace hub::vision
