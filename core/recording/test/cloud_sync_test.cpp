// One recording cloud sync pass over real segment files against the fake cloud.
#include "core/recording/cloud_sync.hpp"

#include <date/date.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "core/base/json_write.hpp"
#include "core/base/rfc3339.hpp"
#include "core/recording/test/sync_fixture.hpp"

namespace hub::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::segment_name;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::string utc_text(SysTime t) { return base::rfc3339_utc(t); }
SysTime start_of(const std::string& name) { return *parse_segment_start(name); }

// In sized(age, bytes, written) the file began that long ago and was last written that long after
// its start, so sized(540s, 2048, 535s) was last touched about 5 s ago. Each test sets section_,
// client_, the files and the fake's answers first, then runs the pass and reads sent(), log_ and
// exists().
class CloudSync : public test::SyncFixture {};

// B is usable but small and not the newest, so it gets no index row. C is smaller still and gets
// one because it is the newest. The lookup and the disk sum cover all three files, so a filter
// meant for the index must not leak into them.
TEST_F(CloudSync, TheIndexAndStatusRowsAsSent) {
  // A: 50 MB, B: 2 KB written a few seconds ago (so usable), C: 1 KB, the newest.
  const std::string a = sized(600s, 50 * kMiB);
  const std::string b = sized(540s, 2048, 535s);
  const std::string c = sized(30s, 1024, 20s);
  pass();

  const auto index = sent("POST", "/rest/v1/pack_video_segments");
  ASSERT_EQ(index.size(), 1u);
  // The conflict key is the pair of hub and file name: a later pass that sends the same file again
  // updates its row, and two hubs may hold files of the same name.
  EXPECT_EQ(index[0].target, "/rest/v1/pack_video_segments?on_conflict=hub_id,file_name");
  EXPECT_EQ(index[0].header("Prefer"), "resolution=merge-duplicates,return=representation");
  EXPECT_EQ(index[0].header("apikey"), "anon-1");
  EXPECT_EQ(index[0].header("Authorization"), "Bearer anon-1");
  EXPECT_EQ(index[0].header("Content-Type"), "application/json");
  // A ends where the next file starts, even though that file, B, has no row: A began 600 s ago and
  // B 540 s ago, so A covers 60 s. No row has a "protected" key, which is what lets the cloud keep
  // its own flag when rows are merged.
  const json want =
      json::array({{{"organization_id", "org-1"},
                    {"hub_id", "hub-1"},
                    {"file_name", a},
                    {"start_at", utc_text(start_of(a))},
                    {"end_at", utc_text(start_of(b))},
                    {"size_bytes", 50 * kMiB},
                    {"camera_id", "cam-1"}},
                   {{"organization_id", "org-1"},
                    {"hub_id", "hub-1"},
                    {"file_name", c},
                    {"start_at", utc_text(start_of(c))},
                    {"end_at", utc_text(start_of(c) + 20s)},  // its last write, before start + 60 s
                    {"size_bytes", 1024},
                    {"camera_id", "cam-1"}}});
  EXPECT_EQ(json::parse(index[0].body), want);
  // The local name is +08:00: the row's start is eight hours earlier in UTC.
  EXPECT_EQ(segment_name(start_of(a)), a);

  const auto lookups = sent("GET", "/rest/v1/pack_video_segments");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].target, "/rest/v1/pack_video_segments?hub_id=eq.hub-1&file_name=in.(" + a +
                                   "," + b + "," + c + ")&select=file_name,protected");
  EXPECT_EQ(lookups[0].header("Prefer"), std::nullopt);

  const auto status = sent("POST", "/rest/v1/pack_hub_recorder_status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].target, "/rest/v1/pack_hub_recorder_status?on_conflict=hub_id");
  const json row = json::parse(status[0].body);
  EXPECT_EQ(row["hub_id"], "hub-1");
  EXPECT_EQ(row["organization_id"], "org-1");
  EXPECT_EQ(row["state"], "stopped");
  EXPECT_EQ(row["recording"], false);
  // The row gives the start of the newest file, not the time of its last write.
  EXPECT_EQ(row["last_segment_at"], utc_text(start_of(c)));
  // 52,428,800 + 2,048 + 1,024 = 52,431,872 bytes: B counts here although it is not indexed.
  EXPECT_EQ(row["disk_used_bytes"], 50 * kMiB + 2048 + 1024);
  EXPECT_EQ(row["disk_cap_bytes"], 100 * kGiB);
  EXPECT_EQ(row["over_cap_protected"], false);
  EXPECT_EQ(row["detail"], "打包录像未启用");
  EXPECT_TRUE(base::parse_rfc3339(row["updated_at"].get<std::string>()));
  // The nine keys checked above and updated_at make ten; a key added to the row has to be counted
  // here.
  EXPECT_EQ(row.size(), 10u);
  // Both work queues are asked once in a pass, after a sync that went through just as after one
  // that failed.
  EXPECT_EQ(sent("GET", "/rest/v1/pack_video_fetch_requests").size(), 1u);
  EXPECT_EQ(sent("GET", "/rest/v1/pack_video_keyframes").size(), 1u);
}

// The index body is written without building the rows; it must be the bytes the rows dump to,
// whatever the texts hold and however fine the times.
TEST_F(CloudSync, TheWrittenIndexIsTheDumpOfTheRows) {
  // 08:00 UTC is 16:00 at +08:00, hence the T160000 in the first name.
  const SysTime t0 = std::chrono::sys_days(std::chrono::year{2024} / 5 / 1) + 8h;
  auto seg = [&](std::string name, std::uint64_t size, SysTime start, SysTime modified) {
    return SegmentFile{name, fs::path("/d") / name, size, start, modified};
  };
  // The starts fall on a whole second, a millisecond and a microsecond, so the time text is
  // compared with and without fractions. The last file is one byte but the newest, and its last
  // write lies 993 ns before its start (7 ns against 1 us past the 180 s mark), so the end time is
  // tried at that edge too.
  const std::vector<SegmentFile> usable = {
      seg("seg-20240501T160000.mp4", 5'000'000, t0, t0 + 59s),
      seg("seg-20240501T160100.mp4", 100, t0 + 60s, t0 + 61s),  // small, not the newest
      seg("seg-20240501T160200.mp4", 4096, t0 + 120s + 1ms, t0 + 150s),
      seg("seg-20240501T160300.mp4", 1, t0 + 180s + 1us, t0 + 180s + 7ns),
  };
  struct Row {
    const char* name;
    std::optional<std::string> camera;
    std::string hub;
  };
  // Each row puts a different strain on the writer: a missing camera, characters that JSON must
  // escape next to multi-byte text, and control bytes. The explicit length 6 counts h, two control
  // bytes, slash, quote and x.
  const Row rows[] = {
      {"no camera", std::nullopt, "hub-1"},
      {"camera with quotes, escapes and CJK", "cam \"1\"\\\t摄像头", "hub-1"},
      {"hub id with control bytes", "cam-1", std::string("h\x01\x1f/\"x", 6)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    section_.camera_id = r.camera;
    client_.hub_id = r.hub;
    EXPECT_EQ(segment_index_body(client_, usable, section_),
              base::dump_json(segment_index_rows(client_, usable, section_)));
  }
  // With no usable files the body is still a JSON array, not an empty string.
  EXPECT_EQ(segment_index_body(client_, {}, section_), "[]");
}

// Listed names are plain ASCII and go into the body as they are; any other name a caller
// hands over is written as the dump writes it.
TEST_F(CloudSync, IndexNamesThatAreNotPlainAreWrittenAsTheDumpWritesThem) {
  const SysTime t0 = std::chrono::sys_days(std::chrono::year{2024} / 5 / 1) + 8h;
  // Quote, backslash and bytes below 0x20 must be escaped in JSON. 0xff cannot occur in valid
  // UTF-8, and 0x7f is ASCII but not printable, so these two show whether both writers draw the
  // line for "plain" without changing the bytes sent.
  const std::string names[] = {"seg-\"q\".mp4",    "seg-\\.mp4",   "seg-录像.mp4",
                               "seg-\x01\x1f.mp4", "seg-\xff.mp4", "seg-\x7f.mp4"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::vector<SegmentFile> usable = {
        SegmentFile{name, fs::path("/d") / name, 5'000'000, t0, t0 + 59s}};
    EXPECT_EQ(segment_index_body(client_, usable, section_),
              base::dump_json(segment_index_rows(client_, usable, section_)));
  }
}

TEST_F(CloudSync, StatusRowPiecesAndTheFirstPass) {
  RecorderStatus s;
  s.state = RecorderState::Recording;
  s.detail = "录像中";
  const SysTime noon = std::chrono::sys_days(std::chrono::year{2024} / 5 / 1) + 12h;
  const json row = recorder_status_row(client_, s, noon);
  EXPECT_EQ(row["recording"], true);
  EXPECT_EQ(row["state"], "recording");
  // A status that has seen no segment sends null, not an empty text or a zero time.
  EXPECT_TRUE(row["last_segment_at"].is_null());
  EXPECT_EQ(row["updated_at"], "2024-05-01T12:00:00+00:00");
  // The text counts in units of 1024: 150 GiB * 1024 = 153600 MB.
  EXPECT_EQ(
      over_cap_protected_text(150 * kGiB),
      "受保护录像已超过本地磁盘上限（153600 MB），请尽快调取到云端后处理，本机不会自动删除受保护"
      "录像");
  const auto t = parse_rfc3339_value(json("2024-05-01T10:00:30+08:00"));
  ASSERT_TRUE(t);
  // 10:00:30 at +08:00 less eight hours is 02:00:30 UTC.
  EXPECT_EQ(*t, std::chrono::sys_days(std::chrono::year{2024} / 5 / 1) + 2h + 30s);
  // Values from the cloud can be of any JSON type; a number or a date without a time gives an
  // empty result, not an exception.
  EXPECT_FALSE(parse_rfc3339_value(json(12)));
  EXPECT_FALSE(parse_rfc3339_value(json("2024-05-01")));
}

// Without the flags of every file the pass cannot know which ones are protected, so one failed
// batch must hold back the deletion of all files, also of those whose batch was answered.
TEST_F(CloudSync, LookupsGoInBatchesAndAFailedOneSkipsRetention) {
  section_.ring_hours = 1;
  std::vector<std::string> names;
  // The files run from 500 h old down to 251 h, oldest first, all far beyond the ring of one hour.
  // 5000 bytes also keeps them from being cleared as broken leftovers, which does not wait for the
  // cloud.
  for (int i = 0; i < 250; ++i) names.push_back(sized(std::chrono::hours(500 - i), 5000));
  fake_.script(
      {.method = "GET",
       .target_prefix = "/rest/v1/pack_video_segments?hub_id=eq.hub-1&file_name=in.(" + names[0],
       .status = 200,
       .body = "[]"});
  // Matching on the first name of the second batch, names[100], ties the 503 to that batch alone.
  // The answer is used up by the first pass, so the second pass gets through.
  fake_.script(
      {.method = "GET",
       .target_prefix = "/rest/v1/pack_video_segments?hub_id=eq.hub-1&file_name=in.(" + names[100],
       .status = 503,
       .body = "busy"});
  pass();
  const auto lookups = sent("GET", "/rest/v1/pack_video_segments");
  ASSERT_EQ(lookups.size(), 2u);  // the third batch is never asked for
  EXPECT_THAT(lookups[1].target, HasSubstr(names[199] + ")&select"));
  EXPECT_EQ(log_.count("cratescope: 反查保护状态失败（本轮跳过清理）：Supabase 503 Service "
                       "Unavailable: busy"),
            1u);
  for (const auto& n : names) EXPECT_TRUE(exists(n)) << n;
  // The status row still goes out after the failed lookup.
  EXPECT_EQ(sent("POST", "/rest/v1/pack_hub_recorder_status").size(), 1u);

  // Next pass: the batches are 100, 100 and 50, and the ring trims all but the newest hour.
  fake_.clear_requests();
  pass();
  const auto again = sent("GET", "/rest/v1/pack_video_segments");
  ASSERT_EQ(again.size(), 3u);
  // A batch of n names has n - 1 commas between them, plus the one in "file_name,protected": 100
  // names give 100 commas, less one is 99.
  const auto count = [](const std::string& t) {
    return std::count(t.begin(), t.end(), ',') - 1;  // one comma is in the select
  };
  EXPECT_EQ(count(again[0].target), 99);
  EXPECT_EQ(count(again[1].target), 99);
  EXPECT_EQ(count(again[2].target), 49);
  // All 250 go, the newest included, since even that one began 251 h ago.
  EXPECT_EQ(log_.count("cratescope: 本地清理删除 250 个过期片段"), 1u);
}

// Of 153 GiB, old_plain goes by age (100 h against 72 h). The other two plain files go by the cap,
// and the 150 GiB left are protected and stay, although they exceed the cap of 100.
TEST_F(CloudSync, ProtectedSegmentsStayAtAnyAgeOrCap) {
  section_.ring_hours = 72;
  section_.disk_cap_gb = 100;
  const std::string old_protected = sized(200h, 10 * kGiB);
  const std::string big_protected = sized(10h, 140 * kGiB);
  const std::string old_plain = sized(100h, 1 * kGiB);
  const std::string plain = sized(5h, 1 * kGiB);
  const std::string newest = sized(3h, 1 * kGiB);
  // The third row protects the same file name for another hub; it must not count for hub-1, so
  // "plain" is still deleted.
  fake_.put_rows("pack_video_segments",
                 json::array({
                     {{"hub_id", "hub-1"}, {"file_name", old_protected}, {"protected", true}},
                     {{"hub_id", "hub-1"}, {"file_name", big_protected}, {"protected", true}},
                     {{"hub_id", "hub-2"}, {"file_name", plain}, {"protected", true}},
                 }));
  pass();
  EXPECT_TRUE(exists(old_protected));
  EXPECT_TRUE(exists(big_protected));
  EXPECT_FALSE(exists(old_plain));
  EXPECT_FALSE(exists(plain));
  // Being the newest file does not spare it: this one was finished hours ago, unlike the live file
  // in AgeAndCapPassesKeepTheLiveSegment.
  EXPECT_FALSE(exists(newest));
  // The upsert merged the index rows and kept the cloud's flag.
  for (const json& r : fake_.rows("pack_video_segments")) {
    if (r["hub_id"] == "hub-1" && r["file_name"] == old_protected) {
      EXPECT_EQ(r["protected"], true);
      // The seeded row had no size, so finding one here proves that the upsert reached this row
      // and that the flag above outlived it.
      EXPECT_EQ(r["size_bytes"], 10 * kGiB);
    }
  }
  const RecorderStatus s = runtime_.block_on(read_cratescope_status(*state_));
  EXPECT_TRUE(s.over_cap_protected);
  EXPECT_EQ(s.detail, over_cap_protected_text(150 * kGiB));
  EXPECT_THAT(s.detail, HasSubstr("153600 MB"));
  const json row = json::parse(sent("POST", "/rest/v1/pack_hub_recorder_status").at(0).body);
  EXPECT_EQ(row["over_cap_protected"], true);
  EXPECT_EQ(row["detail"], s.detail);
  // The status is measured after the deletions: 150 GiB, not the 153 GiB found at the start.
  EXPECT_EQ(row["disk_used_bytes"], 150 * kGiB);
  EXPECT_EQ(log_.count("cratescope: 本地清理删除 3 个过期片段"), 1u);
}

// The over-cap text normally replaces the detail, as the test above shows. In the error state the
// detail holds the cause of the error and must not be overwritten; the flag is set all the same.
TEST_F(CloudSync, AnErrorStateKeepsItsDetailWhenProtectedPassTheCap) {
  section_.disk_cap_gb = 1;
  const std::string p = sized(2h, 2 * kGiB);
  fake_.put_rows("pack_video_segments",
                 json::array({{{"hub_id", "hub-1"}, {"file_name", p}, {"protected", true}}}));
  {
    // The braces end the write guard before pass() runs, because the pass updates this same
    // status.
    auto s = runtime_.block_on(state_->status.write());
    s->state = RecorderState::Error;
    s->detail = "摄像头打不开";
  }
  pass();
  const RecorderStatus s = runtime_.block_on(read_cratescope_status(*state_));
  EXPECT_TRUE(s.over_cap_protected);
  EXPECT_EQ(s.detail, "摄像头打不开");
}

// The live file alone is over the cap, 3 GiB against 2, so the cap pass removes a, b and c and
// still ends above it. It must stop there and not take the file being written.
TEST_F(CloudSync, AgeAndCapPassesKeepTheLiveSegment) {
  section_.ring_hours = 24;
  section_.disk_cap_gb = 2;
  const std::string aged = sized(30h, 100);  // small but finished long ago: a leftover
  const std::string expired = sized(25h, 10 * kMiB);
  const std::string a = sized(5h, kGiB);
  const std::string b = sized(4h, kGiB);
  const std::string c = sized(3h, kGiB);
  const std::string live = sized(30s, 3 * kGiB, 25s);  // ffmpeg still writes it
  pass();
  EXPECT_FALSE(exists(aged));
  EXPECT_EQ(log_.count("cratescope: 清除残段文件 " + aged), 1u);
  EXPECT_FALSE(exists(expired));
  EXPECT_FALSE(exists(a));
  EXPECT_FALSE(exists(b));
  EXPECT_FALSE(exists(c));
  EXPECT_TRUE(exists(live));
  // The four are "expired" by age and a, b, c by the cap. "aged" was cleared earlier as a leftover
  // and has its own log line, so it is not counted.
  EXPECT_EQ(log_.count("cratescope: 本地清理删除 4 个过期片段"), 1u);
  const RecorderStatus s = runtime_.block_on(read_cratescope_status(*state_));
  EXPECT_EQ(s.disk_used_bytes, 3 * kGiB);
}

// Zero must switch a limit off. Read as a plain number it would put every file over the age and
// over the cap, and the first pass would empty the disk.
TEST_F(CloudSync, HandEditedZeroSettingsDeleteNothing) {
  section_.ring_hours = 0;
  section_.disk_cap_gb = 0;
  const std::string old = sized(1000h, kGiB);
  const std::string live = sized(10s, kGiB, 5s);
  pass();
  EXPECT_TRUE(exists(old));
  EXPECT_TRUE(exists(live));
  EXPECT_EQ(log_.count("过期片段"), 0u);
}

TEST_F(CloudSync, BrokenLeftoversGoEvenWhenTheCloudFails) {
  // With no method and times = 0 the answer holds for reads and writes alike, for as many requests
  // as the pass makes.
  fake_.script({.target_prefix = "/rest/v1/", .status = 500, .body = "down", .times = 0});
  const std::string broken = sized(5min, 3000);
  // It is as small as "broken" but was written about 10 s ago, so it may still be growing and has
  // to stay.
  const std::string recent_small = sized(20s, 3000, 10s);
  pass();
  EXPECT_FALSE(exists(broken));
  EXPECT_TRUE(exists(recent_small));
  EXPECT_EQ(log_.count("cratescope: 清除残段文件 " + broken), 1u);
  // The four lines show that each step reports its own failure and the next one runs regardless.
  EXPECT_EQ(log_.count("cratescope: 片段清单同步失败（下轮重试）：Supabase 500"), 1u);
  EXPECT_EQ(log_.count("cratescope: 录像机状态同步失败（下轮重试）：Supabase 500"), 1u);
  EXPECT_EQ(log_.count("cratescope: 拉取调取任务失败：Supabase 500"), 1u);
  EXPECT_EQ(log_.count("cratescope: 拉取关键帧待办失败：Supabase 500"), 1u);
}

// Nobody reads the rows the index upsert sends back, but a reply that is not JSON still fails
// the upsert, nested values included, and the pass goes on.
TEST_F(CloudSync, TheIndexReplyIsCheckedButNotKept) {
  sized(600s, 50 * kMiB);
  struct Case {
    const char* name;
    std::string body;
    bool fails;
  };
  const Case cases[] = {
      {"the rows sent back", R"([{"id":7,"file_name":"a","meta":{"tags":[1,{"x":null}]}}])", false},
      {"nothing", "", false},
      {"HTML", "<html>busy</html>", true},
      {"cut short", R"([{"file_name":"a")", true},
      {"broken deep inside", R"([{"meta":{"tags":[1,]}}])", true},
  };
  // The log is not cleared between cases, so the expected count is a running total: 0, 0, 1, 2, 3.
  std::size_t warned = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_requests();
    fake_.script({.method = "POST",
                  .target_prefix = "/rest/v1/pack_video_segments",
                  .status = 201,
                  .body = c.body});
    pass();
    if (c.fails) ++warned;
    EXPECT_EQ(log_.count("cratescope: 片段清单同步失败（下轮重试）：响应 JSON 解析失败："), warned);
    // The lookup comes after the upsert, so seeing it each time shows that a failed upsert did not
    // end the pass.
    EXPECT_EQ(sent("GET", "/rest/v1/pack_video_segments").size(), 1u);
  }
}

// A pass given up while a lookup batch is under way aborts it and asks for no further batch.
TEST_F(CloudSync, APassGivenUpDuringTheLookupSendsNoMoreBatches) {
  std::vector<std::string> names;
  for (int i = 0; i < 250; ++i) names.push_back(sized(std::chrono::hours(500 - i), 5000));
  section_.ring_hours = 1;
  // The delay of 1 s leaves time to cancel while the first batch is still waiting for its answer.
  fake_.script({.method = "GET",
                .target_prefix = "/rest/v1/pack_video_segments?",
                .body = "[]",
                .delay = 1s,
                .times = 0});
  // Ends once the first batch has reached the fake, and so cancels the pass beside it.
  auto first_batch_sent = [this]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    // The limit keeps a lookup that is not sent from hanging the test. The coroutine then also
    // ends first, but the count of one request below fails.
    const auto until = std::chrono::steady_clock::now() + testing::kHangLimit;
    while (sent("GET", "/rest/v1/pack_video_segments").empty() &&
           std::chrono::steady_clock::now() < until) {
      t.expires_after(2ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  };
  using namespace boost::asio::experimental::awaitable_operators;
  // The || operator ends with whichever side finishes first and cancels the other; index 1 is the
  // second operand, the watcher.
  const auto first = runtime_.block_on(
      sync_cratescope_cloud(client_, section_, *state_, sync_env_) || first_batch_sent());
  EXPECT_EQ(first.index(), 1u);
  // Had the batch gone on, its answer would come after 1 s and the next batch follow it.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(sent("GET", "/rest/v1/pack_video_segments").size(), 1u);
  // The pass was dropped before its later steps, so no status went out and, as below, no file was
  // deleted on half-known flags.
  EXPECT_EQ(sent("POST", "/rest/v1/pack_hub_recorder_status").size(), 0u);
  for (const auto& n : names) EXPECT_TRUE(exists(n)) << n;
}

TEST_F(CloudSync, KeyFramesDoneAndFailed) {
  const std::string seg = real(10min);
  const std::string damaged = sized(5min, 8192);
  // Segment names carry whole seconds, so 1500 ms after the start always ends in .500, the
  // fraction written by hand below.
  const SysTime at = start_of(seg) + 1500ms;
  // Written with the station's +08:00 offset; the lookup is in UTC.
  const std::string at_local =
      date::format("%Y-%m-%dT%H:%M:%S", std::chrono::floor<std::chrono::seconds>(at + 8h)) +
      ".500+08:00";
  // kf-1 is the good case. kf-2 has no file for its time and kf-3 hits a damaged one, so both
  // become failed. kf-4 has no readable time and row 5 a numeric id, so both are left pending.
  // kf-6 is made, but its status cannot be written back.
  fake_.put_rows("pack_video_keyframes", json::array({
                                             {{"id", "kf-1"},
                                              {"hub_id", "hub-1"},
                                              {"status", "pending"},
                                              {"captured_at", at_local},
                                              {"organization_id", "org-9"},
                                              {"created_at", "1"}},
                                             {{"id", "kf-2"},
                                              {"hub_id", "hub-1"},
                                              {"status", "pending"},
                                              {"captured_at", utc_text(now_ - 48h)},
                                              {"created_at", "2"}},
                                             {{"id", "kf-3"},
                                              {"hub_id", "hub-1"},
                                              {"status", "pending"},
                                              {"captured_at", utc_text(start_of(damaged) + 1s)},
                                              {"created_at", "3"}},
                                             {{"id", "kf-4"},
                                              {"hub_id", "hub-1"},
                                              {"status", "pending"},
                                              {"captured_at", "yesterday"},
                                              {"created_at", "4"}},
                                             {{"id", 5},
                                              {"hub_id", "hub-1"},
                                              {"status", "pending"},
                                              {"captured_at", utc_text(at)},
                                              {"created_at", "5"}},
                                             {{"id", "kf-6"},
                                              {"hub_id", "hub-1"},
                                              {"status", "pending"},
                                              {"captured_at", utc_text(at)},
                                              {"created_at", "6"}},
                                         }));
  fake_.script({.method = "PATCH",
                .target_prefix = "/rest/v1/pack_video_keyframes?id=eq.kf-6",
                .status = 500,
                .body = "no"});
  pass();
  const auto pull = sent("GET", "/rest/v1/pack_video_keyframes");
  ASSERT_EQ(pull.size(), 1u);
  EXPECT_EQ(pull[0].target,
            "/rest/v1/pack_video_keyframes?hub_id=eq.hub-1&status=eq.pending&order=created_at.asc"
            "&limit=10&select=id,captured_at,organization_id");
  std::map<std::string, json> by_id;
  // Keys are the dumped ids, so text ids keep their quotes and the number 5 does not.
  for (const json& r : fake_.rows("pack_video_keyframes")) by_id[r["id"].dump()] = r;
  EXPECT_EQ(by_id["\"kf-1\""]["status"], "done");
  // The path uses the organization of the row, org-9, not the client's own org-1.
  EXPECT_EQ(by_id["\"kf-1\""]["image_path"], "org-9/keyframes/kf-1.jpg");
  const auto jpeg = fake_.object("crate-scope", "org-9/keyframes/kf-1.jpg");
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->content_type, "image/jpeg");
  // A JPEG file starts with the bytes ff d8.
  EXPECT_TRUE(jpeg->bytes.starts_with("\xff\xd8"));
  EXPECT_EQ(by_id["\"kf-2\""]["status"], "failed");
  EXPECT_EQ(by_id["\"kf-2\""]["error"],
            "这个时刻的录像片段已不在本机（可能已被清理），无法生成关键帧");
  EXPECT_EQ(by_id["\"kf-3\""]["error"], "生成关键帧失败（录像片段可能已损坏）");
  EXPECT_EQ(by_id["\"kf-4\""]["status"], "pending");
  EXPECT_EQ(by_id["5"]["status"], "pending");
  // With its status unchanged, the row matches the status=eq.pending filter again on the next
  // pull.
  EXPECT_EQ(by_id["\"kf-6\""]["status"], "pending");
  EXPECT_EQ(
      log_.count("cratescope: 回写关键帧 kf-6 状态失败：Supabase 500 Internal Server Error: no"),
      1u);
  const auto patch = sent("PATCH", "/rest/v1/pack_video_keyframes?id=eq.kf-1");
  ASSERT_EQ(patch.size(), 1u);
  EXPECT_EQ(patch[0].header("Prefer"), "return=representation");
  EXPECT_EQ(json::parse(patch[0].body),
            json({{"status", "done"}, {"image_path", "org-9/keyframes/kf-1.jpg"}}));
}

}  // namespace
}  // namespace hub::recording
