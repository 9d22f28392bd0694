// Video fetch requests over real ffmpeg segments against the fake cloud, and their pure parts.
#include "core/recording/fetch_requests.hpp"

#include <date/date.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/base/rfc3339.hpp"
#include "core/recording/fetch_window.hpp"
#include "core/recording/key_frame.hpp"
#include "core/recording/temp_files.hpp"
#include "core/recording/test/fake_ffmpeg.hpp"
#include "core/recording/test/sync_fixture.hpp"

namespace hub::recording {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

SysTime start_of(const std::string& name) { return *parse_segment_start(name); }

class FetchRequests : public test::SyncFixture {
 protected:
  void request(const std::string& id, const std::string& window_id, int order = 0) {
    fake_.put_rows("pack_video_fetch_requests",
                   json::array({{{"id", id},
                                 {"window_id", window_id},
                                 {"hub_id", "hub-1"},
                                 {"organization_id", "org-1"},
                                 {"status", "queued"},
                                 {"created_at", fmt::format("2024-01-01T00:00:{:02}Z", order)}}}));
  }
  void window(const std::string& id, json opened, json closed, json org = "org-7") {
    json row = {{"id", id}, {"opened_at", opened}, {"organization_id", org}};
    if (!closed.is_null()) row["closed_at"] = closed;
    fake_.put_rows("pack_video_windows", json::array({row}));
  }
  json row_of(const std::string& id) {
    for (const json& r : fake_.rows("pack_video_fetch_requests")) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }
  void serve() {
    runtime_.block_on(serve_fetch_requests(client_, dir(), section_, sync_env_.fetch));
  }
  static std::string utc(SysTime t) { return base::rfc3339_utc(t); }
  static bool temp_dir_empty() {
    const auto d = cratescope_temp_dir();
    return d && std::filesystem::is_empty(*d);
  }
};

TEST_F(FetchRequests, OneSegmentIsUploadedAsItIs) {
  const std::string seg = real(10min);
  real(5min);
  window("w1", utc(start_of(seg) + 5s), nullptr, nullptr);  // no end: 60 s from the start
  request("r1", "w1");
  serve();
  const json row = row_of("r1");
  EXPECT_EQ(row["status"], "done");
  EXPECT_EQ(row["cloud_path"], "org-1/fetch/r1.mp4");  // null window org: the client's
  EXPECT_TRUE(base::parse_rfc3339(row["completed_at"].get<std::string>()));
  const auto object = fake_.object("crate-scope", "org-1/fetch/r1.mp4");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->content_type, "video/mp4");
  std::ifstream in(dir() / seg, std::ios::binary);
  EXPECT_EQ(object->bytes, std::string(std::istreambuf_iterator<char>(in), {}));

  const auto pull = sent("GET", "/rest/v1/pack_video_fetch_requests");
  ASSERT_EQ(pull.size(), 1u);
  EXPECT_EQ(pull[0].target,
            "/rest/v1/pack_video_fetch_requests?hub_id=eq.hub-1&status=eq.queued&order=created_at."
            "asc&limit=5&select=id,window_id,organization_id");
  const auto patches = sent("PATCH", "/rest/v1/pack_video_fetch_requests");
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].target, "/rest/v1/pack_video_fetch_requests?id=eq.r1&status=eq.queued");
  EXPECT_EQ(patches[0].body, R"({"status":"fetching"})");
  EXPECT_EQ(patches[1].target, "/rest/v1/pack_video_fetch_requests?id=eq.r1");
  EXPECT_EQ(patches[1].header("Prefer"), "return=representation");
  EXPECT_EQ(sent("GET", "/rest/v1/pack_video_windows").at(0).target,
            "/rest/v1/pack_video_windows?id=eq.w1&select=opened_at,closed_at,organization_id");
}

TEST_F(FetchRequests, SeveralSegmentsAreJoinedWithoutReencoding) {
  const std::string a = real(10min, 2);
  const std::string b = real(9min, 3);
  real(1min, 2);
  // +08:00 texts: compared as UTC instants.
  const auto local = [](SysTime t) {
    return date::format("%Y-%m-%dT%H:%M:%S", std::chrono::floor<std::chrono::seconds>(t + 8h)) +
           "+08:00";
  };
  window("w1", local(start_of(a) + 20s), local(start_of(b) + 5s));
  request("r1", "w1");
  serve();
  const json row = row_of("r1");
  ASSERT_EQ(row["status"], "done") << row.dump();
  EXPECT_EQ(row["cloud_path"], "org-7/fetch/r1.mp4");
  const auto object = fake_.object("crate-scope", "org-7/fetch/r1.mp4");
  ASSERT_TRUE(object);
  const auto joined = dir() / "joined.mp4";
  std::ofstream(joined, std::ios::binary) << object->bytes;
  EXPECT_NEAR(test::probe_duration(joined),
              test::probe_duration(test::real_clip(2)) + test::probe_duration(test::real_clip(3)),
              0.25);
  EXPECT_TRUE(temp_dir_empty());
  struct stat st {};
  ASSERT_EQ(::stat(cratescope_temp_dir()->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A segment in the middle of the window that cannot be read (a writer killed before its index,
// or other bytes under a segment name): concat alone would stop there and still exit 0. The
// fetch leaves it out, uploads the rest and says on the row how long it plays and what is missing.
TEST_F(FetchRequests, AnUnreadableSegmentIsLeftOutAndTheGapNamed) {
  section_.segment_seconds = 2;
  struct Case {
    const char* name;
    void (*spoil)(const std::filesystem::path&);
  };
  const Case cases[] = {
      {"cut short",
       [](const std::filesystem::path& p) {
         std::filesystem::resize_file(p, std::filesystem::file_size(p) * 7 / 10);  // moov gone
       }},
      {"not a video",
       [](const std::filesystem::path& p) {
         std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(64 << 10, 'x');
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : std::filesystem::directory_iterator(dir())) std::filesystem::remove(e);
    const auto age = std::chrono::seconds(600 - 60 * round);
    const std::string first = real(age, 2, 2s);
    const std::string broken = real(age - 2s, 2, 2s);
    real(age - 4s, 2, 2s);
    c.spoil(dir() / broken);
    set_mtime(dir() / broken, start_of(broken) + 2s);
    const SysTime t = start_of(first);
    const std::string id = "r" + std::to_string(++round);
    window("w" + id, utc(t), utc(t + 6s));
    request(id, "w" + id);
    serve();

    const json row = row_of(id);
    ASSERT_EQ(row["status"], "done") << row.dump();
    EXPECT_EQ(row["error"], "录像不完整（可播放 4.0 秒），这些时段没有可读的录像：" + utc(t + 2s) +
                                "/" + utc(t + 4s));
    EXPECT_EQ(log_.count("cratescope: 调取任务 " + id + " 略过无法读取的录像片段 " + broken), 1u);
    const auto object = fake_.object("crate-scope", "org-7/fetch/" + id + ".mp4");
    ASSERT_TRUE(object);
    const auto joined = dir() / "joined.mp4";
    std::ofstream(joined, std::ios::binary) << object->bytes;
    EXPECT_NEAR(test::probe_duration(joined), 2 * test::probe_duration(test::real_clip(2)), 0.25);
    std::filesystem::remove(joined);
    EXPECT_TRUE(temp_dir_empty());
  }
}

TEST_F(FetchRequests, FailuresAreWrittenBackWithTheirTexts) {
  const std::string seg = real(10min);
  window("w-none", utc(std::chrono::system_clock::now() - 48h), nullptr);
  window("w-nostart", "yesterday", nullptr);
  request("r-missing", "w-gone", 1);
  request("r-nostart", "w-nostart", 2);
  request("r-noseg", "w-none", 3);
  fake_.put_rows("pack_video_fetch_requests",
                 json::array({{{"id", 7},
                               {"window_id", "w"},
                               {"hub_id", "hub-1"},
                               {"status", "queued"},
                               {"created_at", "2024-01-01T00:00:04Z"}}}));
  serve();
  EXPECT_EQ(row_of("r-missing")["error"], "找不到这个打包窗口，无法调取录像");
  EXPECT_EQ(row_of("r-nostart")["error"], "打包窗口缺少开始时间，无法调取录像");
  EXPECT_EQ(row_of("r-noseg")["error"],
            "这段时间在本机没有找到录像片段（可能已被清理或当时未在录像）");
  for (const char* id : {"r-missing", "r-nostart", "r-noseg"}) {
    EXPECT_EQ(row_of(id)["status"], "failed") << id;
    EXPECT_TRUE(row_of(id).contains("completed_at"));
  }
  for (const json& r : fake_.rows("pack_video_fetch_requests")) {
    if (r["id"] == 7) {
      EXPECT_EQ(r["status"], "queued");  // no string id: left alone
    }
  }
}

TEST_F(FetchRequests, WithoutFfmpegOnlyASingleSegmentIsServed) {
  test::FakeFfmpeg ffmpeg;
  ffmpeg.set_broken(true);
  const std::string a = real(10min);
  const std::string b = real(9min);
  window("w-one", utc(start_of(b) + 30s), utc(start_of(b) + 40s));
  window("w-two", utc(start_of(a) + 30s), utc(start_of(b) + 5s));
  request("r-one", "w-one", 1);
  request("r-two", "w-two", 2);
  serve();
  EXPECT_EQ(row_of("r-one")["status"], "done");
  EXPECT_EQ(row_of("r-two")["error"],
            "录像组件异常（ffmpeg 不可用），录像拼接无法执行；已自动记录，请稍后重试或联系支持");
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(FetchRequests, AHungJoinIsStoppedAtItsLimit) {
  test::FakeFfmpeg ffmpeg;  // every run but "-version" hangs
  sync_env_.fetch.concat_limit = 1s;
  const std::string a = real(10min);
  const std::string b = real(9min);
  window("w", utc(start_of(a) + 30s), utc(start_of(b) + 5s));
  request("r", "w");
  serve();
  EXPECT_EQ(row_of("r")["error"], "多段录像拼接失败，请重试或联系支持");
  EXPECT_TRUE(temp_dir_empty());

  const auto frame = runtime_.block_on(extract_key_frame((dir() / a).string(), "k", 1.0, 1s));
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), "生成关键帧失败（录像片段可能已损坏）");
  EXPECT_TRUE(temp_dir_empty());
}

// Joins and key frames share the probe the recorder keeps; an ffmpeg that can no longer be
// started is probed again before the next run.
TEST_F(FetchRequests, OneOffRunsUseTheKeptProbe) {
  test::FakeFfmpeg ffmpeg;
  ffmpeg.plan({"exit 1 cannot join"});
  const std::string a = real(10min);
  const std::string b = real(9min);
  window("w", utc(start_of(a) + 30s), utc(start_of(b) + 5s));
  request("r1", "w", 1);
  request("r2", "w", 2);
  serve();
  EXPECT_EQ(row_of("r1")["error"], "多段录像拼接失败，请重试或联系支持");
  EXPECT_EQ(row_of("r2")["error"], "多段录像拼接失败，请重试或联系支持");
  const auto frame = runtime_.block_on(extract_key_frame((dir() / a).string(), "k", 1.0, 5s));
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), "生成关键帧失败（录像片段可能已损坏）");
  EXPECT_EQ(ffmpeg.probes(), 1);

  // The same file, no longer executable: the start fails, and the next run finds no ffmpeg.
  std::filesystem::permissions(
      ffmpeg.program(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto refused = runtime_.block_on(extract_key_frame((dir() / a).string(), "k", 1.0, 5s));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), Not(HasSubstr("不可用")));
  request("r3", "w", 3);
  serve();
  EXPECT_EQ(row_of("r3")["error"],
            "录像组件异常（ffmpeg 不可用），录像拼接无法执行；已自动记录，请稍后重试或联系支持");
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(FetchRequests, ALostClaimAndAFailedWriteBack) {
  const std::string seg = real(10min);
  window("w", utc(start_of(seg) + 5s), nullptr);
  request("r-lost", "w", 1);
  request("r-back", "w", 2);
  request("r-claim", "w", 3);
  fake_.script({.method = "PATCH",
                .target_prefix = "/rest/v1/pack_video_fetch_requests?id=eq.r-lost&status",
                .status = 200,
                .body = "[]"});
  fake_.script({.method = "PATCH",
                .target_prefix = "/rest/v1/pack_video_fetch_requests?id=eq.r-claim&status",
                .status = 500,
                .body = "x"});
  fake_.script({.method = "PATCH",
                .target_prefix = "/rest/v1/pack_video_fetch_requests?id=eq.r-back",
                .status = 200,
                .body = "[{}]"});  // the claim
  fake_.script({.method = "PATCH",
                .target_prefix = "/rest/v1/pack_video_fetch_requests?id=eq.r-back",
                .status = 503,
                .body = "gone"});
  serve();
  EXPECT_EQ(row_of("r-lost")["status"], "queued");
  EXPECT_EQ(row_of("r-claim")["status"], "queued");
  EXPECT_EQ(row_of("r-back")["status"], "queued");  // the claim was scripted, nothing stored
  EXPECT_EQ(
      log_.count("cratescope: 领取调取任务 r-claim 失败：Supabase 500 Internal Server Error: x"),
      1u);
  EXPECT_EQ(log_.count("cratescope: 回写调取任务 r-back 状态失败：Supabase 503 Service "
                       "Unavailable: gone"),
            1u);
  EXPECT_EQ(sent("GET", "/rest/v1/pack_video_windows").size(), 1u);  // only r-back got that far
  EXPECT_TRUE(fake_.object("crate-scope", "org-7/fetch/r-back.mp4"));
}

TEST_F(FetchRequests, SixQueuedAreServedFiveThenOne) {
  const std::string seg = real(10min);
  window("w", utc(start_of(seg) + 5s), nullptr);
  for (int i = 1; i <= 6; ++i) request("r" + std::to_string(i), "w", i);
  serve();
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(row_of("r" + std::to_string(i))["status"], "done") << i;
  EXPECT_EQ(row_of("r6")["status"], "queued");
  serve();
  EXPECT_EQ(row_of("r6")["status"], "done");
}

// An end far ahead would have the join copy the whole ring into the temp directory.
TEST_F(FetchRequests, AWindowLongerThanTheRingFailsBeforeAnyCopy) {
  const std::string a = real(10min);
  const std::string b = real(9min);
  const SysTime start = start_of(a) + 30s;
  const struct {
    std::int64_t ring_hours;
    std::string closed;
    std::string error;  // empty: served
  } cases[] = {
      {72, utc(start + 73h), "打包窗口超过本机录像能保留的时长（72 小时），无法调取录像"},
      {72, "2200-01-01T00:00:00Z", "打包窗口超过本机录像能保留的时长（72 小时），无法调取录像"},
      {0, utc(start + 8761h), "打包窗口超过本机录像能保留的时长（8760 小时），无法调取录像"},
      {72, utc(start + 72h), ""},
      // Past what an instant holds: read as no end, the 60 s window.
      {72, "9999-12-31T23:59:59Z", ""},
      {0, utc(start + 100h), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "r" + std::to_string(++n);
    window("w" + id, utc(start), c.closed);
    request(id, "w" + id, n);
    section_.ring_hours = c.ring_hours;
    serve();
    const json row = row_of(id);
    if (c.error.empty()) {
      EXPECT_EQ(row["status"], "done") << c.closed << row.dump();
      EXPECT_TRUE(fake_.object("crate-scope", "org-7/fetch/" + id + ".mp4")) << c.closed;
    } else {
      EXPECT_EQ(row["status"], "failed") << c.closed;
      EXPECT_EQ(row.value("error", ""), c.error) << c.closed;
      EXPECT_FALSE(fake_.object("crate-scope", "org-7/fetch/" + id + ".mp4")) << c.closed;
    }
  }
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(FetchRequests, ATempDirectoryRemovedByACleanerIsMadeAgain) {
  const std::string a = real(10min);
  const std::string b = real(9min);
  window("w", utc(start_of(a) + 30s), utc(start_of(b) + 5s));
  const auto first = cratescope_temp_dir();
  ASSERT_TRUE(first) << first.error();
  std::filesystem::remove_all(*first);
  request("r1", "w", 1);
  serve();
  EXPECT_EQ(row_of("r1")["status"], "done") << row_of("r1").dump();
  // Its name taken by a file: a new directory, not the file.
  const auto second = cratescope_temp_dir();
  ASSERT_TRUE(second) << second.error();
  std::filesystem::remove_all(*second);
  std::ofstream(*second) << "planted";
  request("r2", "w", 2);
  serve();
  EXPECT_EQ(row_of("r2")["status"], "done") << row_of("r2").dump();
  const auto third = cratescope_temp_dir();
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *second);
  EXPECT_TRUE(std::filesystem::is_directory(*third));
  std::filesystem::remove(*second);
  const auto frame = runtime_.block_on(extract_key_frame((dir() / a).string(), "k", 1.0, 30s));
  EXPECT_TRUE(frame) << frame.error();
}

TEST(FetchWindowBound, TheRingOrAYear) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{72, 72},  {1, 1},     {8760, 8760},
                                                         {0, 8760}, {-5, 8760}, {9000, 8760}};
  for (const auto& [ring, hours] : cases) {
    EXPECT_EQ(longest_fetch_window(ring), std::chrono::hours(hours)) << ring;
  }
}

TEST(ConcatList, QuotesEveryPathAndEscapesApostrophes) {
  const std::vector<std::filesystem::path> paths = {"/r/seg-1.mp4", "/r/it's/seg-2.mp4",
                                                    std::string("/r/\xff.mp4")};
  EXPECT_EQ(write_concat_list(paths),
            "file '/r/seg-1.mp4'\nfile '/r/it'\\''s/seg-2.mp4'\nfile '/r/\xef\xbf\xbd.mp4'\n");
  EXPECT_EQ(write_concat_list({}), "");
  EXPECT_EQ(concat_list_file_name("a/../b c"), "cratescope-concat-a____b_c.txt");
  EXPECT_EQ(joined_video_file_name("3f2a-9_Z"), "cratescope-fetch-3f2a-9_Z.mp4");
  EXPECT_EQ(key_frame_file_name("plan-1.2"), "cratescope-kf-plan-1_2.jpg");
}

TEST(WindowSegments, WidenedByTenSecondsStrictlyAtBothEnds) {
  const SysTime t0 = std::chrono::sys_days(std::chrono::year{2024} / 1 / 1) + 10h;
  std::vector<SegmentFile> list;
  for (int i = 0; i < 5; ++i) {
    SegmentFile s;
    s.file_name = "s" + std::to_string(i);
    s.start = t0 + std::chrono::minutes(i);
    s.modified = s.start + 60s;
    list.push_back(s);
  }
  const auto names = [&](SysTime a, SysTime b) {
    std::string out;
    for (const SegmentFile* s : select_window_segments(list, a, b, 60)) out += s->file_name;
    return out;
  };
  EXPECT_EQ(names(t0 + 70s, t0 + 130s), "s1s2");
  EXPECT_EQ(names(t0 + 130s, t0 + 170s), "s2");  // s1 ends 10 s before the start: out
  EXPECT_EQ(names(t0 + 129s, t0 + 170s), "s1s2");
  EXPECT_EQ(names(t0 + 130s, t0 + 230s), "s2s3");  // s4 starts 10 s after the end: out
  EXPECT_EQ(names(t0 + 130s, t0 + 231s), "s2s3s4");
  EXPECT_EQ(names(t0 + 600s, t0 + 700s), "");
  EXPECT_EQ(
      key_frame_args("/r/s.mp4", 1.23456, "/t/k.jpg"),
      (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-ss", "1.235", "-i",
                                "/r/s.mp4", "-frames:v", "1", "-q:v", "3", "-y", "/t/k.jpg"}));
  EXPECT_EQ(key_frame_args("/r/s.mp4", 0, "/t/k.jpg")[4], "0.000");
}

}  // namespace
}  // namespace hub::recording
