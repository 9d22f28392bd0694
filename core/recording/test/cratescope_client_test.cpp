// The recording's cloud requests against the fake cloud over TLS.
#include "core/recording/cratescope_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/recording/cloud_sync.hpp"
#include "core/rt/runtime.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/temp_env.hpp"

namespace hub::recording {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::http::Method;
using testing::FakeCloud;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The member order matters: client_ is built from fake_ and runtime_, so both must be declared
// before it, and they are destroyed after it.
class CratescopeRequests : public ::testing::Test {
 protected:
  CratescopeClient client_for(std::string url, std::string key = "anon-1") {
    return new_cratescope_client(url, base::Secret(key), "org-1", "hub-1",
                                 platform::http::Client::create_trusting_only(fake_.ca_pem()),
                                 runtime_.blocking_pool());
  }
  CratescopeResult rest(Method m, std::string path, std::string query,
                        std::optional<std::string> prefer, std::optional<json> body) {
    return runtime_.block_on(cratescope_rest_request(client_, m, path, query, prefer, body));
  }
  UploadResult upload_file(std::string object, const std::filesystem::path& p) {
    auto f = cloud::open_upload_file(p);
    EXPECT_TRUE(f);
    return runtime_.block_on(cratescope_storage_upload_file(client_, object, "video/mp4", *f));
  }

  FakeCloud fake_;
  rt::Runtime runtime_{1, 2};
  // The extra slashes must be cut from the base address; otherwise the targets checked below would
  // start with more than one.
  CratescopeClient client_ = client_for(fake_.base_url() + "//");
  hub::testing::TempDir dir_;
};

TEST_F(CratescopeRequests, AddressesHeadersAndPreferOfEachCall) {
  create_recording_tables(fake_);
  ASSERT_TRUE(
      rest(Method::Get, "/pack_video_segments", "?hub_id=eq.hub-1", std::nullopt, std::nullopt));
  ASSERT_TRUE(rest(Method::Patch, "pack_video_keyframes", "?id=eq.1",
                   std::string("return=representation"), json{{"status", "done"}}));
  ASSERT_TRUE(runtime_.block_on(
      cratescope_upsert(client_, "pack_hub_recorder_status", "hub_id", json{{"hub_id", "hub-1"}})));
  ASSERT_TRUE(runtime_.block_on(
      cratescope_storage_upload(client_, "org-1/keyframes/k.jpg", "image/jpeg", "jpg")));
  const auto log = fake_.requests();
  ASSERT_EQ(log.size(), 4u);
  // This path was passed with a leading slash and the upsert's table name without one; both must
  // end up behind a single slash.
  EXPECT_EQ(log[0].target, "/rest/v1/pack_video_segments?hub_id=eq.hub-1");
  EXPECT_EQ(log[0].header("Prefer"), std::nullopt);
  EXPECT_EQ(log[0].body, "");
  EXPECT_EQ(log[1].header("Prefer"), "return=representation");
  EXPECT_EQ(log[1].body, R"({"status":"done"})");
  EXPECT_EQ(log[2].target, "/rest/v1/pack_hub_recorder_status?on_conflict=hub_id");
  EXPECT_EQ(log[2].header("Prefer"), "resolution=merge-duplicates,return=representation");
  EXPECT_EQ(log[3].target, "/storage/v1/object/crate-scope/org-1/keyframes/k.jpg");
  EXPECT_EQ(log[3].header("x-upsert"), "true");
  EXPECT_EQ(log[3].header("Content-Type"), "image/jpeg");
  for (const auto& r : log) {
    EXPECT_EQ(r.header("apikey"), "anon-1");
    EXPECT_EQ(r.header("Authorization"), "Bearer anon-1");
  }
  EXPECT_EQ(client_.cloud.request_limit, 30s);
  // A line break in a content type would break the header, so such a value is replaced by
  // application/json. The type is the third header in the list.
  EXPECT_EQ(cratescope_upload_headers(client_, "bad\ntype")[2].value, "application/json");
  EXPECT_EQ(cratescope_upload_headers(client_, "video/mp4")[2].value, "video/mp4");
}

TEST_F(CratescopeRequests, FailuresCarryTheRecordingTexts) {
  const std::string long_body(1000, 'e');
  // The texts quoted in errors are cut: 300 characters of the reply for table requests, 200 for
  // uploads. A body of 1000 shows both cuts.
  fake_.script({.target_prefix = "/rest/v1/t404", .status = 404, .body = long_body});
  fake_.script({.target_prefix = "/rest/v1/plain", .status = 200, .body = "not json"});
  fake_.script({.target_prefix = "/rest/v1/empty", .status = 201, .body = ""});
  fake_.script({.target_prefix = "/storage", .status = 413, .body = long_body});
  // The second answer for the same prefix is served once the 413 is used up. It closes after the
  // head, so the status is known but the body is not, and the error text ends right after the
  // colon.
  fake_.script(
      {.target_prefix = "/storage", .status = 500, .close = testing::FakeAnswer::Close::AfterHead});

  auto e404 = rest(Method::Get, "t404", "", std::nullopt, std::nullopt);
  ASSERT_FALSE(e404);
  EXPECT_EQ(e404.error(), "Supabase 404 Not Found: " + long_body.substr(0, 300));
  auto plain = rest(Method::Get, "plain", "", std::nullopt, std::nullopt);
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error(), StartsWith("响应 JSON 解析失败："));
  // An empty reply to an upsert is a success with a null value, unlike "not json" above, which
  // fails.
  auto empty = runtime_.block_on(cratescope_upsert(client_, "empty", "hub_id", json::array()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_null());
  auto big = runtime_.block_on(cratescope_storage_upload(client_, "o/x.mp4", "video/mp4", "b"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "上传录像失败（413 Content Too Large）：" + long_body.substr(0, 200));
  auto broken = runtime_.block_on(cratescope_storage_upload(client_, "o/x.mp4", "video/mp4", "b"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "上传录像失败（500 Internal Server Error）：");

  // Nothing is expected to listen on port 1, so the connection itself fails and no status can
  // appear in the text; each kind of request then has its own opening words.
  CratescopeClient gone = new_cratescope_client("http://127.0.0.1:1", base::Secret("k"), "o", "h",
                                                runtime_.blocking_pool());
  auto refused = runtime_.block_on(
      cratescope_rest_request(gone, Method::Get, "t", "", std::nullopt, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("HTTP 请求失败："));
  auto up = runtime_.block_on(cratescope_storage_upload(gone, "o/x", "video/mp4", "b"));
  ASSERT_FALSE(up);
  EXPECT_THAT(up.error(), StartsWith("上传录像失败："));
}

// CR and LF in the key would start a header line of its own. The request must fail before anything
// is sent, and the error must not repeat any part of the key.
TEST_F(CratescopeRequests, AKeyThatCannotBeAHeaderIsRefusedUnsent) {
  client_ = client_for(fake_.base_url(), "key\r\nX-Evil: 1");
  auto r = rest(Method::Get, "pack_video_segments", "", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("HTTP 请求失败："));
  EXPECT_THAT(r.error(), ::testing::Not(HasSubstr("X-Evil")));
  auto u = runtime_.block_on(cratescope_storage_upload(client_, "o/x", "video/mp4", "b"));
  ASSERT_FALSE(u);
  EXPECT_THAT(u.error(), StartsWith("上传录像失败："));
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(CratescopeRequests, IdsOfDotsOnlyStayOnePathSegment) {
  const std::filesystem::path f = dir_.path() / "v.mp4";
  std::ofstream(f) << "video";
  // A raw ".." in a path stands for the parent folder, so ids made of dots are written as %2E, and
  // a slash inside an id as %2F. Each id thus stays one segment under its own folder.
  ASSERT_TRUE(upload_file(fetch_object_path("..", ".."), f));
  ASSERT_TRUE(upload_file(key_frame_object_path("org/x", "."), f));
  const auto log = fake_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/storage/v1/object/crate-scope/%2E%2E/fetch/%2E%2E.mp4");
  EXPECT_EQ(log[1].target, "/storage/v1/object/crate-scope/org%2Fx/keyframes/%2E.jpg");
  EXPECT_TRUE(fake_.object("crate-scope", "%2E%2E/fetch/%2E%2E.mp4"));
}

TEST_F(CratescopeRequests, AFileUploadStreamsTheSameBytes) {
  const std::filesystem::path f = dir_.path() / "big.mp4";
  std::string bytes(3'000'000, '\0');
  // The pattern repeats every 251 bytes, a prime, so it does not line up with block sizes that are
  // powers of two, and a swapped or repeated block changes the result.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  // The temporary stream closes at the end of the statement, so all bytes are in the file before
  // the upload opens it.
  std::ofstream(f, std::ios::binary) << bytes;
  ASSERT_TRUE(upload_file("org-1/fetch/r.mp4", f));
  const auto r = fake_.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  EXPECT_EQ(r.header("x-upsert"), "true");
  EXPECT_EQ(fake_.object("crate-scope", "org-1/fetch/r.mp4")->bytes, bytes);
  // A missing file and a directory are both refused on opening, before there is any request to
  // send.
  EXPECT_FALSE(cloud::open_upload_file(dir_.path() / "missing.mp4"));
  EXPECT_FALSE(cloud::open_upload_file(dir_.path()));
}

}  // namespace
}  // namespace hub::recording
