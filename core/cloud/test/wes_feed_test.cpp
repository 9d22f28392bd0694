// The WES outbox upload and the device-job poll against the fake cloud over plain HTTP on
// loopback (the upload's own client trusts only the system store), with the outbox in a
// private directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <mutex>
#include <string>

#include "core/cloud/cloud_client.hpp"
#include "core/cloud/ledger_fallback.hpp"
#include "core/cloud/ledger_texts.hpp"
#include "core/cloud/query_filter.hpp"
#include "core/cloud/wes_poll.hpp"
#include "core/cloud/wes_upload.hpp"
#include "core/platform/fs.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "core/wes/wes_channel.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/fake_wes_ingest.hpp"
#include "testing/file_size_limit.hpp"
#include "testing/log_capture.hpp"
#include "testing/reply_shapes.hpp"
#include "testing/task_failures.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait_until.hpp"
#include "testing/ws_client.hpp"

namespace hub::cloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using testing::FakeCloud;
using testing::FakeWesIngest;
using ::testing::HasSubstr;
using testing::LogCapture;

// The start of the log line for a pass that stopped early; the tests append the reason to it.
constexpr std::string_view kPostFailed = "warning WES 事件补传失败（保留 outbox 下轮再传）: ";

testing::FakeCloudOptions plain() {
  testing::FakeCloudOptions o;
  o.plain_http = true;
  return o;
}

wes::StoredWesEvent event(std::string device, std::uint64_t seq,
                          std::optional<std::string> job = std::nullopt) {
  return {std::move(device),          seq,    std::move(job), "failed", json{{"k", "值"}},
          "2026-01-02T03:04:05.006Z", "org-1"};
}

std::vector<std::uint64_t> seqs(const std::vector<wes::StoredWesEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.device_seq);
  return out;
}

// The order of the members matters. The fake ingest and the client are built from the fake cloud,
// the client also needs the runtime's blocking pool, and the outbox directory lies in the
// temporary one, so each must come after what it uses. The log capture is declared last and
// therefore goes first at the end.
class WesFeed : public ::testing::Test {
 protected:
  WesFeed() { log_.emplace(kCloudLogTarget); }

  rt::Runtime runtime_{1, 2};
  FakeCloud fake_{plain()};
  FakeWesIngest ingest_{fake_};
  testing::TempDir tmp_;
  fs::path dir_ = tmp_.path() / ".ternvale-hub";
  CloudClient client_ =
      new_cloud_client(fake_.base_url(), base::Secret("anon-1"), "org-1", runtime_.blocking_pool());
  // The address ends in two slashes, so that removing just one of them would show up in the posted
  // path.
  WesIngestTarget target_{fake_.base_url() + "//", "h-1"};
  // Optional, so that a test with several cases can replace the capture and start each case with
  // an empty log.
  std::optional<LogCapture> log_;

  // Replaces the whole outbox with events 1 to n of dev-1. A failed ASSERT here leaves only this
  // helper, not the test that called it.
  void queue(std::size_t n) {
    std::vector<wes::StoredWesEvent> events;
    for (std::uint64_t i = 1; i <= n; ++i) events.push_back(event("dev-1", i));
    ASSERT_TRUE(wes::write_wes_outbox(dir_, events));
  }
  void upload(std::optional<WesIngestTarget> target) {
    // Runs one pass to its end on the calling thread, so the outbox, the requests and the log can
    // be checked right after it.
    runtime_.block_on(upload_wes_outbox_in(dir_, client_, std::move(target)));
  }
  void upload() { upload(target_); }
  std::vector<std::uint64_t> left() const { return seqs(wes::read_wes_outbox(dir_)); }
};

TEST_F(WesFeed, APassPostsTheFirst100InOrderAndRemovesThem) {
  queue(150);
  std::vector<wes::StoredWesEvent> events = wes::read_wes_outbox(dir_);
  // Only the first event gets a job id, so the first two posts cover both forms: a text, and a
  // null that is written out rather than left out.
  events[0].job_id = "job-1";
  ASSERT_TRUE(wes::write_wes_outbox(dir_, events));
  upload();
  const auto posts = ingest_.posts();
  ASSERT_EQ(posts.size(), 100u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].target, "/api/wms/wes/hub-device-events");  // trailing "/" removed
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer anon-1");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].header("x-hub-id"), "h-1");
  EXPECT_EQ(posts[0].body,
            R"({"device_id":"dev-1","device_seq":1,"event_code":"failed","job_id":"job-1",)"
            R"("occurred_at":"2026-01-02T03:04:05.006Z","organization_id":"org-1",)"
            R"("payload":{"k":"值"}})");
  EXPECT_THAT(posts[1].body, HasSubstr(R"("device_seq":2,"event_code":"failed","job_id":null,)"));
  EXPECT_EQ(json::parse(posts[99].body)["device_seq"], 100);
  const auto rest = left();
  // One pass takes at most 100 of the 150 events. The 50 left start at 101, which shows that the
  // oldest were sent and that these same ones were removed.
  ASSERT_EQ(rest.size(), 50u);
  EXPECT_EQ(rest.front(), 101u);
  EXPECT_EQ(log_->text(), "");
}

TEST_F(WesFeed, EachReplyDecidesWhetherTheEventLeaves) {
  // The text is longer than both limits of the log: 200 characters of an unconfirmed reply, 300 of
  // a refused one. Each character takes three bytes in UTF-8, so the 200 are 600 bytes; a cut
  // after 200 bytes would end inside the 67th character.
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "错";
  std::string first_300, first_200;
  for (int i = 0; i < 300; ++i) first_300 += "错";
  for (int i = 0; i < 200; ++i) first_200 += "错";
  struct Case {
    int status;
    std::string body;
    bool taken;        // the first event leaves and the second is posted
    std::string line;  // the one log line, empty for none
  };
  const std::string unconfirmed = std::string(kPostFailed) + "摄入单点回执未确认已达: ";
  // An event leaves on a 200 or 201 whose first result has ok as JSON true, or ok false together
  // with permanent true. The second result in the 201 row changes nothing. The text "true", a
  // missing ok, an empty list and a body that is not JSON confirm nothing, so the event stays. A
  // permanent refusal is logged with its message, or with an empty one if that is not text.
  const Case cases[] = {
      {200, R"({"data":{"results":[{"ok":true}]}})", true, ""},
      {201, R"({"data":{"results":[{"ok":true,"permanent":true},{"ok":false}]}})", true, ""},
      {200, R"({"data":{"results":[{"ok":false,"permanent":true,"message":"重复"}]}})", true,
       "warning WES 事件被摄入单点永久拒绝（按已处理清行）: 重复"},
      {200, R"({"data":{"results":[{"ok":false,"permanent":true,"message":5}]}})", true,
       "warning WES 事件被摄入单点永久拒绝（按已处理清行）: "},
      {200, R"({"data":{"results":[{"ok":false}]}})", false,
       unconfirmed + R"({"data":{"results":[{"ok":false}]}})"},
      {200, R"({"data":{"results":[]}})", false, unconfirmed + R"({"data":{"results":[]}})"},
      {200, R"({"data":{"results":[{"permanent":true}]}})", false,
       unconfirmed + R"({"data":{"results":[{"permanent":true}]}})"},
      {200, R"({"data":{"results":[{"ok":"true"}]}})", false,
       unconfirmed + R"({"data":{"results":[{"ok":"true"}]}})"},
      {200, "not json", false, unconfirmed + "not json"},
      {200, long_text, false, unconfirmed + first_200},
      {500, "boom", false,
       std::string(kPostFailed) + "摄入单点被拒 500 Internal Server Error: boom"},
      {599, "", false, std::string(kPostFailed) + "摄入单点被拒 599 <unknown status code>: "},
      {502, long_text, false,
       std::string(kPostFailed) + "摄入单点被拒 502 Bad Gateway: " + first_300},
  };
  for (const Case& c : cases) {
    // The outbox is filled anew for each case, as the one before may have emptied it or left both
    // events in it.
    queue(2);
    fake_.clear_requests();
    log_.emplace(kCloudLogTarget);
    // This reply answers the first post only. The second event, if the pass gets that far, is
    // taken by the fake's default answer, which is why a permanent refusal leaves one log line and
    // not two.
    ingest_.reply(c.status, c.body);
    upload();
    SCOPED_TRACE(c.body.substr(0, 60));
    const std::vector<std::uint64_t> kept = {1, 2};
    EXPECT_EQ(left(), c.taken ? std::vector<std::uint64_t>() : kept);
    // Two requests mean that the pass went on to the second event, one that it stopped at the
    // first.
    EXPECT_EQ(fake_.requests().size(), c.taken ? 2u : 1u);
    EXPECT_EQ(log_->text(), c.line.empty() ? "" : c.line + "\n");
  }
}

TEST_F(WesFeed, TheFirstFailureEndsThePassAndKeepsTheRest) {
  queue(3);
  // The replies are used in order: event 1 is acknowledged, event 2 meets the 500, and event 3 is
  // not posted in this pass. Event 1 is still removed although the pass ended in a failure.
  ingest_.reply(200, std::string(testing::kWesIngestAck));
  ingest_.reply(500, "down");
  upload();
  EXPECT_EQ(ingest_.posts().size(), 2u);
  EXPECT_EQ(left(), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(log_->lines(),
            std::vector<std::string>{std::string(kPostFailed) +
                                     "摄入单点被拒 500 Internal Server Error: down"});
}

TEST_F(WesFeed, BadHeaderValuesSendNothing) {
  struct Case {
    std::string anon_key;
    std::string hub_row_id;
    std::string error;
  };
  // A line break in a header value would begin a new header, so such a value is refused before a
  // request is made, as is the DEL character. The hub id and the key each have an error text of
  // their own, and the events stay queued.
  const Case cases[] = {
      {"anon-1", "h-1\nx-evil: 1", "Hub 身份头非法"},
      {"anon-1", std::string("h-1\x7f"), "Hub 身份头非法"},
      {"anon\r\n-1", "h-1", "通道凭证头非法"},
      {"anon\t1", "h-1\t2", ""},  // a tab is allowed in both
  };
  for (const Case& c : cases) {
    queue(2);
    fake_.clear_requests();
    log_.emplace(kCloudLogTarget);
    // This changes the fixture's client in place, so each case has to set its own key.
    client_.anon_key = base::Secret(c.anon_key);
    upload(WesIngestTarget{fake_.base_url(), c.hub_row_id});
    if (c.error.empty()) {
      EXPECT_EQ(fake_.requests().size(), 2u);
      EXPECT_EQ(log_->text(), "");
    } else {
      EXPECT_TRUE(fake_.requests().empty()) << c.error;
      EXPECT_EQ(left(), (std::vector<std::uint64_t>{1, 2}));
      EXPECT_EQ(log_->text(), std::string(kPostFailed) + c.error + "\n");
    }
  }
}

TEST_F(WesFeed, WithoutATargetTheEventsWaitAndTheNoticeComesOnce) {
  upload(std::nullopt);  // nothing queued: not even the notice
  EXPECT_EQ(log_->text(), "");
  queue(3);
  upload(std::nullopt);
  // The second pass finds the same three events and adds no second line to the log.
  upload(std::nullopt);
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(left().size(), 3u);
  EXPECT_EQ(log_->lines(),
            std::vector<std::string>{"warning WES outbox 待发 3 条：摄入单点未配置（cloud.api_base "
                                     "未下发/未校验通过），保留待发、不直写旁路"});
}

TEST_F(WesFeed, AnUnreachableEndpointKeepsEverything) {
  queue(2);
  // Nothing is expected to listen on this port, so the connection itself fails and there is no
  // HTTP status to report.
  upload(WesIngestTarget{"http://127.0.0.1:" + std::to_string(testing::free_tcp_port()), "h-1"});
  EXPECT_EQ(left(), (std::vector<std::uint64_t>{1, 2}));
  ASSERT_EQ(log_->lines().size(), 1u);
  // Only the start of the line is compared, because the rest is the error text of the connection
  // attempt.
  EXPECT_THAT(log_->lines()[0],
              ::testing::StartsWith(std::string(kPostFailed) + "摄入单点请求失败: "));
}

TEST_F(WesFeed, AFailedAckIsLoggedAndTheFileStays) {
  queue(2);
  const std::string before = platform::read_file(dir_ / "wes-outbox.jsonl").value_or("");
  ingest_.reply(200, std::string(testing::kWesIngestAck));
  // The 503 ends the pass after one acknowledged event, so the removal has to write an outbox that
  // still holds event 2.
  ingest_.reply(503, "");
  {
    // The remaining event needs more room than the limit gives, so writing the shorter outbox
    // fails. The limit is kept to this block, so it is gone again before the file is read below.
    testing::FileSizeLimit limit(8);
    upload();
  }
  // The old file is whole, with event 1 still in it although it was acknowledged. A removal that
  // fails midway must not cost the events that are still waiting.
  EXPECT_EQ(platform::read_file(dir_ / "wes-outbox.jsonl").value_or(""), before);
  const auto lines = log_->lines();
  ASSERT_EQ(lines.size(), 2u);
  // The failed removal is the second line because acknowledged events are removed after the
  // posting has ended; the 503 was logged before it.
  EXPECT_THAT(lines[1],
              ::testing::StartsWith("warning WES outbox ack 清行失败: 写 WES outbox 失败: "));
}

// --- the job poll ---

json job(std::string id, std::string device, std::optional<std::string> warehouse, int priority,
         int attempts = 0) {
  json row = {{"id", std::move(id)},   {"device_id", std::move(device)},
              {"instruction", "pick"}, {"status", "queued"},
              {"priority", priority},  {"created_at", "2026-01-01T00:00:00.000Z"},
              {"not_before", nullptr}, {"organization_id", "org-1"}};
  // Without a warehouse the key is left out altogether, not set to null.
  if (warehouse) row["warehouse_id"] = *warehouse;
  row["attempts"] = attempts;
  return row;
}

class WesPoll : public WesFeed {
 protected:
  WesPoll() {
    // Both tables exist from the start, so a test that puts in no rows gets an empty answer and
    // not an error.
    fake_.create_table("wes_device_jobs");
    fake_.create_table("wes_automation_pauses");
  }
  // The poll asks for jobs of these devices only, so a job for another device, such as dev-3, is
  // not seen.
  DeviceMapping mapping_ = {{"dev-1", "Label"}, {"dev-2", "Other"}};

  void poll() {
    runtime_.block_on(poll_wes_device_jobs_in(dir_, client_, mapping_, "h-1", target_));
  }
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      // The query is cut off, because that of the job request holds the current time. A target
      // without "?" stays whole, since substr then gets npos as its length.
      out.push_back(r.method + " " + r.target.substr(0, r.target.find('?')));
    }
    return out;
  }
  json job_row(const std::string& id) const {
    for (const json& r : fake_.rows("wes_device_jobs")) {
      if (r["id"] == id) return r;
    }
    // An unknown id gives null, so a comparison with one of its fields fails as a normal check and
    // doesn't throw.
    return nullptr;
  }
};

TEST_F(WesPoll, DueJobsAreClaimedAndHandedBackAsFailedEvents) {
  // By priority the due jobs come as j-high (9), j-paused (5), j-nowh (3) and j-low (1), which
  // differs from the order they are put in. That of dev-3 is outside the device mapping.
  fake_.put_rows(
      "wes_device_jobs",
      json::array({job("j-low", "dev-2", "wh-A", 1, 2), job("j-high", "dev-1", "wh-A", 9),
                   job("j-paused", "dev-1", "wh-B", 5), job("j-nowh", "dev-1", {}, 3),
                   job("j-other", "dev-3", "wh-A", 9)}));
  // Two jobs with top priority that must not be claimed: one is due far in the future, the other
  // is no longer queued.
  json later = job("j-later", "dev-1", "wh-A", 9);
  later["not_before"] = "2999-01-01T00:00:00.000Z";
  json taken = job("j-taken", "dev-1", "wh-A", 9);
  taken["status"] = "claimed";
  fake_.put_rows("wes_device_jobs", json::array({later, taken}));
  // Only the wh-B row pauses anything here. The wh-A row has the text "true" and not the JSON
  // value. The last row has no warehouse and would hold back each job, but it belongs to another
  // organization, which the query filters out.
  fake_.put_rows("wes_automation_pauses", json::parse(R"([
    {"organization_id": "org-1", "warehouse_id": "wh-B", "paused": true},
    {"organization_id": "org-1", "warehouse_id": "wh-A", "paused": "true"},
    {"organization_id": "org-1", "warehouse_id": null, "paused": false},
    {"organization_id": "org-2", "warehouse_id": null, "paused": true}])"));
  poll();

  const auto reqs = fake_.requests();
  ASSERT_FALSE(reqs.empty());
  const std::string& q = reqs[0].target;
  EXPECT_EQ(q.substr(0, q.find("&or=")),
            "/rest/v1/wes_device_jobs?organization_id=eq.org-1&status=eq.queued"
            "&device_id=in.(%22dev-1%22,%22dev-2%22)");
  // The time of the query, its colons encoded.
  const std::size_t at = q.find("not_before.lte.") + 15;
  // The start was set just behind "not_before.lte.", which has 15 characters; the time runs from
  // there to the closing bracket.
  const std::string time = q.substr(at, q.find(')', at) - at);
  // A time with milliseconds, such as 2026-01-01T00:00:00.000Z, has 24 characters. Each of its two
  // colons becomes %3A and adds two more, which makes 28.
  EXPECT_EQ(time.size(), 28u) << time;
  EXPECT_EQ(time.substr(13, 3), "%3A");
  EXPECT_EQ(q.substr(q.find("&or=")), "&or=(not_before.is.null,not_before.lte." + time +
                                          ")&order=priority.desc,created_at.asc&limit=20"
                                          "&select=id,device_id,instruction,warehouse_id,attempts");
  EXPECT_EQ(reqs[1].target,
            "/rest/v1/wes_automation_pauses?organization_id=eq.org-1"
            "&select=warehouse_id,paused");
  // The claim repeats the status filter, so it changes the row only if the job is still queued at
  // that moment. A job that was cancelled or claimed since the query matches no row.
  EXPECT_EQ(reqs[2].target, "/rest/v1/wes_device_jobs?id=eq.j-high&status=eq.queued");
  // This header asks for the changed rows in the reply. An empty list then tells the hub that it
  // didn't get the job.
  EXPECT_EQ(reqs[2].header("Prefer"), "return=representation");
  // One pause query per warehouse: wh-A, wh-B, then none.
  EXPECT_THAT(
      sent(),
      ElementsAre("GET /rest/v1/wes_device_jobs", "GET /rest/v1/wes_automation_pauses",
                  "PATCH /rest/v1/wes_device_jobs",  // j-high
                  "GET /rest/v1/wes_automation_pauses", "GET /rest/v1/wes_automation_pauses",
                  "PATCH /rest/v1/wes_device_jobs",  // j-nowh
                  "PATCH /rest/v1/wes_device_jobs",  // j-low
                  "POST /api/wms/wes/hub-device-events", "POST /api/wms/wes/hub-device-events",
                  "POST /api/wms/wes/hub-device-events"));

  const json claim = json::parse(reqs[2].body);
  EXPECT_EQ(claim["status"], "claimed");
  EXPECT_EQ(claim["claimed_by"], "hub:h-1");
  EXPECT_EQ(claim["hub_id"], "h-1");
  EXPECT_EQ(claim["attempts"], 1);
  EXPECT_EQ(claim["claimed_at"].get<std::string>().size(), 24u);
  // The stored count of 2 goes up by one, so the claim carries on from earlier attempts instead of
  // starting again at 1.
  EXPECT_EQ(job_row("j-low")["attempts"], 3);
  EXPECT_EQ(job_row("j-paused")["status"], "queued");
  EXPECT_EQ(job_row("j-later")["status"], "queued");
  EXPECT_EQ(job_row("j-taken").contains("claimed_by"), false);

  const auto posts = ingest_.posts();
  // Each of the three claimed jobs yields one event, and the same poll uploads them. The paused
  // job yields none.
  ASSERT_EQ(posts.size(), 3u);
  const json first = json::parse(posts[0].body);
  EXPECT_EQ(first["job_id"], "j-high");
  EXPECT_EQ(first["device_id"], "dev-1");
  // Sequence numbers count per device: dev-1 gets 1 and 2 for its two jobs, and dev-2 starts at 1
  // again.
  EXPECT_EQ(first["device_seq"], 1);
  EXPECT_EQ(first["event_code"], "failed");
  EXPECT_EQ(first["organization_id"], "org-1");
  EXPECT_EQ(
      first["payload"].dump(),
      R"({"instruction":"pick","message":"这台 Hub 还没有能执行该指令的设备执行器（将在设备适配就绪后开放），任务已退回，请改派其他设备或人工处理。","reason_code":"unknown"})");
  EXPECT_EQ(json::parse(posts[1].body)["device_seq"], 2);  // dev-1 again
  EXPECT_EQ(json::parse(posts[2].body)["device_id"], "dev-2");
  EXPECT_EQ(json::parse(posts[2].body)["device_seq"], 1);
  EXPECT_TRUE(left().empty());

  EXPECT_EQ(log_->lines(), (std::vector<std::string>{
                               "info 领取 WES 任务 j-high 成功（指令 pick）",
                               "info WES 任务 j-paused 所属仓已暂停自动化编排，本轮不领取",
                               "info 领取 WES 任务 j-nowh 成功（指令 pick）",
                               "info 领取 WES 任务 j-low 成功（指令 pick）",
                           }));
}

TEST_F(WesPoll, CraftedIdsStayInsideTheirFilters) {
  // An id with a comma would add a device to a bare in-list; one with "#" would cut the
  // claim's status filter off the URL and claim another job.
  mapping_ = {{"dev-9,dev-2", "Label"}};
  fake_.put_rows("wes_device_jobs", json::array({job("j-2", "dev-2", {}, 1)}));
  poll();
  // The whole id is quoted in the list, so it names one device with a comma in it and not two.
  // Nothing matches, and with an empty outbox the job query stays the only request.
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(job_row("j-2")["status"], "queued");

  fake_.clear_requests();
  mapping_ = {{"dev-\"1\\", "Label"}};
  // This row belongs to another hub. A claim of "j-1#" that lost everything from the "#" on would
  // match it and overwrite its owner.
  json done = job("j-1", "dev-x", {}, 1);
  done["status"] = "claimed";
  done["claimed_by"] = "hub:other";
  fake_.put_rows("wes_device_jobs", json::array({done, job("j-1#", "dev-\"1\\", {}, 1),
                                                 job("j-1,j-3", "dev-\"1\\", {}, 1)}));
  poll();
  const auto reqs = fake_.requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].target, HasSubstr("&device_id=in.(%22dev-%5C%221%5C%5C%22)&"));
  EXPECT_EQ(job_row("j-1")["claimed_by"], "hub:other");
  EXPECT_EQ(job_row("j-1#")["claimed_by"], "hub:h-1");
  EXPECT_EQ(job_row("j-1,j-3")["claimed_by"], "hub:h-1");
  EXPECT_EQ(ingest_.posts().size(), 2u);
}

TEST_F(WesPoll, ALostClaimQueuesNothing) {
  fake_.put_rows("wes_device_jobs", json::array({job("j-1", "dev-1", {}, 1)}));
  // An empty list is the answer to a claim that matched no row. It is scripted, because the job
  // was still queued when the poll read it.
  fake_.script({.method = "PATCH", .target_prefix = "/rest/v1/wes_device_jobs", .body = "[]"});
  poll();
  EXPECT_EQ(log_->lines(), std::vector<std::string>{"warning WES 任务 j-1 已被取消或抢走，跳过"});
  // The outbox file is not even created: the event is written only after a claim that succeeded,
  // otherwise this hub would report a failure for a job it doesn't hold.
  EXPECT_FALSE(fs::exists(dir_ / "wes-outbox.jsonl"));
  EXPECT_TRUE(ingest_.posts().empty());
}

TEST_F(WesPoll, FailuresOfEachStep) {
  fake_.put_rows("wes_device_jobs",
                 json::array({job("j-1", "dev-1", "wh-A", 3), job("j-2", "dev-1", "wh-A", 2),
                              job(std::string(), "dev-1", {}, 9)}));
  // This number and the empty id above can't name a job in a claim. Both rows have the highest
  // priority, yet they are passed over without a request and the jobs behind them still get their
  // turn.
  json numeric = job("x", "dev-1", {}, 9);
  numeric["id"] = 42;
  fake_.put_rows("wes_device_jobs", json::array({numeric}));
  // The pause query fails once: wh-A counts as not paused for the whole poll.
  fake_.script({.method = "GET",
                .target_prefix = "/rest/v1/wes_automation_pauses",
                .status = 500,
                .body = "x"});
  // A claim that fails with an error is logged and skipped. The poll goes on to j-2, whose event
  // is the only one posted.
  fake_.script({.method = "PATCH",
                .target_prefix = "/rest/v1/wes_device_jobs?id=eq.j-1",
                .status = 503,
                .body = "busy"});
  poll();
  EXPECT_THAT(sent(),
              ElementsAre("GET /rest/v1/wes_device_jobs", "GET /rest/v1/wes_automation_pauses",
                          "PATCH /rest/v1/wes_device_jobs", "PATCH /rest/v1/wes_device_jobs",
                          "POST /api/wms/wes/hub-device-events"));
  EXPECT_EQ(log_->lines(),
            (std::vector<std::string>{
                "warning 查询 WES 人工降级总开关失败（fail-open 按未暂停放行）: Supabase 500 "
                "Internal Server Error: x",
                "error 领取 WES 任务 j-1 失败: Supabase 503 Service Unavailable: busy",
                "info 领取 WES 任务 j-2 成功（指令 pick）"}));
}

TEST_F(WesPoll, AFailedJobQueryEndsThePollWithoutTheUpload) {
  queue(1);
  fake_.script(
      {.method = "GET", .target_prefix = "/rest/v1/wes_device_jobs", .status = 500, .body = "x"});
  poll();
  // The poll returns right after the failed query, so the event already in the outbox waits for a
  // later pass.
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(log_->lines(), std::vector<std::string>{
                               "warning 拉取 WES 设备任务失败（通道未就绪时可忽略）: Supabase 500 "
                               "Internal Server Error: x"});
  EXPECT_EQ(left().size(), 1u);
}

TEST_F(WesPoll, NoJobsGoStraightToTheUploadAndNoDevicesAskNothing) {
  queue(1);
  poll();
  // With no jobs there is nothing a pause could hold back, so the pause table is not asked. The
  // upload still runs, because events may be left over from earlier passes.
  EXPECT_THAT(sent(),
              ElementsAre("GET /rest/v1/wes_device_jobs", "POST /api/wms/wes/hub-device-events"));
  EXPECT_TRUE(left().empty());
  fake_.clear_requests();
  queue(1);
  // Without devices the poll ends before its first request. That skips the upload too, so the
  // queued event stays.
  mapping_.clear();
  poll();
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(left().size(), 1u);
}

TEST_F(WesPoll, AFailedAppendIsLoggedAndTheJobStaysClaimed) {
  fake_.put_rows("wes_device_jobs", json::array({job("j-1", "dev-1", {}, 1)}));
  // A directory where the outbox file should be makes reading it fail, and the append has to read
  // the outbox before it can write the new event.
  fs::create_directories(dir_ / "wes-outbox.jsonl");
  poll();
  // The claim comes before the append and is not taken back, so the job stays with this hub
  // although no event about it was stored.
  EXPECT_EQ(job_row("j-1")["status"], "claimed");
  const auto lines = log_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], ::testing::StartsWith(
                            "error WES 任务 j-1 失败回执入 outbox 失败: 读取 WES outbox 失败: "));
}

TEST(WesJobRow, TheClaimCountsOneMoreAttempt) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Only a whole number counts as attempts so far. A missing value, null, 1.5 and the text "2"
  // count as 0, so the next attempt is 1. A negative number is used as it is: -1 gives 0.
  const std::pair<const char*, std::int64_t> cases[] = {
      {R"({"attempts":2})", 3},
      {R"({})", 1},
      {R"({"attempts":null})", 1},
      {R"({"attempts":1.5})", 1},
      {R"({"attempts":"2"})", 1},
      {R"({"attempts":-1})", 0},
      {R"({"attempts":9223372036854775806})", kMax},
      {R"({"attempts":9223372036854775807})", kMax},  // held at the top, not wrapped
      {R"({"attempts":9223372036854775808})", 1},     // beyond the signed range reads as 0
  };
  for (const auto& [row, next] : cases) {
    EXPECT_EQ(wes_next_attempts(json::parse(row)), next) << row;
  }
}

TEST(WesPauseRule, WhichRowsPauseAJob) {
  struct Case {
    const char* pauses;
    std::optional<std::string> warehouse;
    bool paused;
  };
  // A row counts only if paused is the JSON value true. A warehouse id that is missing or not text
  // makes it cover each job, with or without a warehouse; a text covers just the jobs with exactly
  // that warehouse, upper and lower case told apart. An answer that is not an array pauses
  // nothing, and an entry that is not an object is passed over without ending the search.
  const Case cases[] = {
      {R"([{"warehouse_id":null,"paused":true}])", "wh-A", true},
      {R"([{"warehouse_id":null,"paused":true}])", std::nullopt, true},
      {R"([{"paused":true}])", std::nullopt, true},
      {R"([{"warehouse_id":7,"paused":true}])", "wh-A", true},  // not a warehouse text
      {R"([{"warehouse_id":"wh-A","paused":true}])", "wh-A", true},
      {R"([{"warehouse_id":"wh-A","paused":true}])", std::nullopt, false},
      {R"([{"warehouse_id":"wh-A","paused":true}])", "WH-A", false},
      {R"([{"warehouse_id":"wh-A","paused":false}])", "wh-A", false},
      {R"([{"warehouse_id":"wh-A","paused":"true"}])", "wh-A", false},
      {R"([{"warehouse_id":"wh-A","paused":1}])", "wh-A", false},
      {R"({"warehouse_id":null,"paused":true})", "wh-A", false},  // not an array
      {R"([1,{"warehouse_id":"wh-B","paused":true},{"warehouse_id":"wh-A","paused":true}])", "wh-A",
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wes_warehouse_paused(json::parse(c.pauses), c.warehouse), c.paused)
        << c.pauses << " " << c.warehouse.value_or("(none)");
  }
}

// The ledger fallback loop with its WES step on a manual clock: every table it reads and the
// ingest answer in each wrong shape once, and the next pass still runs.
TEST(WesLoop, TheFallbackLoopRunsOnAfterEveryWrongShape) {
  testing::TaskFailures failures;
  testing::TempHome home;
  home.env().set("COMPUTERNAME", "station");
  home.env().set("LUMAROK_WES_CLAIM_ENABLED", "1");
  LogCapture log(kCloudLogTarget);
  FakeCloud fake{plain()};
  FakeWesIngest ingest{fake};
  fake.put_rows(
      "devices",
      json::array(
          {{{"id", "dev-1"}, {"name", "Label"}, {"hub_id", "hub-1"}, {"device_type", "printer"}}}));
  fake.create_table("wes_device_jobs");
  fake.create_table("wes_automation_pauses");
  rt::Runtime runtime{2, 2};
  rt::ManualClock clock;
  base::ConfigStore config{base::HubConfig{}, runtime.blocking_pool()};
  {
    // The block ends the life of this write handle before the loop starts and needs the
    // configuration itself.
    auto c = config.write_blocking();
    c->hub.token_salt = "salt";
    c->hub.token_hash = "hash";
    c->hub.hub_id = "1a2b3c4d-0000-4000-8000-000000000000";
    c->cloud.enabled = true;
    c->cloud.supabase_url = fake.base_url();
    c->cloud.supabase_anon_key = base::Secret("anon-1");
    c->cloud.organization_id = "org-1";
    c->cloud.hub_row_id = "hub-1";
    c->cloud.api_base = fake.base_url();
    base::PrinterEntry printer;
    printer.device_id = "usb-1";
    // The local printer and the cloud's device row share the name "Label", while their ids differ
    // (usb-1 and dev-1). The jobs and events below use the cloud's id.
    printer.name = "Label";
    printer.connection = "usb";
    c->printers = {printer};
  }
  LedgerEnv env{config, runtime.blocking_pool(), &clock,
                [] { return platform::http::Client::create(); }};
  // The loop's outbox lies below the temporary home directory, so the events the test writes there
  // are the ones that the loop uploads.
  const fs::path outbox_dir = home.home() / ".ternvale-hub";
  // Requests to the devices table show that a pass has begun. The count starts over when the test
  // clears the requests.
  auto passes = [&] {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.target.starts_with("/rest/v1/devices?");
    return n;
  };
  auto pass = [&] {
    const std::size_t before = passes();
    clock.advance(std::chrono::seconds(60));
    // Both conditions are needed. Right after the clock is advanced the loop may still be counted
    // as asleep, so the sleeper alone could end the wait too early; the request alone shows the
    // start of a pass but not its end.
    return testing::wait_until([&] { return passes() > before && clock.sleepers() == 1; });
  };
  rt::Task loop =
      rt::spawn(runtime.executor(), run_ledger_fallback_loop(env, std::chrono::seconds(60)));
  // The clock may be moved only once the loop sleeps on it. A step taken earlier would not count
  // towards its 60 s, and the first wait would run into its limit.
  ASSERT_TRUE(testing::wait_until([&] { return clock.sleepers() == 1; }));
  const std::string ingest_path(testing::kWesIngestPath);
  const std::pair<const char*, const char*> readers[] = {
      {"GET", "/rest/v1/devices?"},
      {"GET", "/rest/v1/wes_device_jobs?"},
      {"PATCH", "/rest/v1/wes_device_jobs?"},
      {"GET", "/rest/v1/wes_automation_pauses?"},
      {"POST", testing::kWesIngestPath.data()},
  };
  int job = 0;
  for (const auto& [method, target] : readers) {
    for (const testing::ReplyShape& shape : testing::wrong_reply_shapes()) {
      SCOPED_TRACE(std::string(method) + " " + target + " " + shape.name);
      // One event is queued in each round, so the upload has something to post even when the wrong
      // answer keeps the poll from claiming a job.
      ASSERT_TRUE(wes::write_wes_outbox(outbox_dir, {event("dev-1", 1)}));
      // Each round adds a job with a new id, because that of an earlier round may be claimed by
      // now. Without a queued job the pause query and the claim would not be reached.
      fake.put_rows("wes_device_jobs", json::array({{{"id", "j" + std::to_string(++job)},
                                                     {"organization_id", "org-1"},
                                                     {"device_id", "dev-1"},
                                                     {"status", "queued"},
                                                     {"instruction", "print"},
                                                     {"warehouse_id", "wh-1"},
                                                     {"attempts", 0},
                                                     {"priority", 1},
                                                     {"created_at", "2026-01-01T00:00:00Z"}}}));
      // One side is a std::string, so this compares the text and not two pointers.
      if (target == ingest_path) {
        ingest.reply(200, shape.body, shape.headers);
      } else {
        fake.script({.method = method,
                     .target_prefix = target,
                     .body = shape.body,
                     .headers = shape.headers});
      }
      // The requests are cleared while the loop sleeps, so what is found below comes from the pass
      // with the wrong answer.
      fake.clear_requests();
      ASSERT_TRUE(pass());
      // Without this check a round could succeed although the pass never made the request that the
      // wrong answer was meant for.
      bool reached = false;
      for (const auto& r : fake.requests()) {
        reached = reached || (r.method == method && r.target.starts_with(target));
      }
      EXPECT_TRUE(reached) << "the reader was not reached";
      // The pass must not log this text, its notice of an abnormal end: a wrong shape is to be
      // handled where it is read.
      EXPECT_EQ(log.count("本轮异常结束"), 0u) << log.text();
      ASSERT_TRUE(pass()) << "no pass after the wrong shape";
    }
  }
  EXPECT_FALSE(loop.is_finished());
  // The loop has no end of its own. The test waits for the abort to take effect before the clock,
  // the configuration and the fakes that the loop uses are destroyed.
  loop.abort();
  EXPECT_TRUE(testing::wait_until([&] { return loop.is_finished(); }));
  EXPECT_TRUE(failures.seen().empty());
}

}  // namespace
}  // namespace hub::cloud
