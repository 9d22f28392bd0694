#include "core/platform/http_post.hpp"

#include <gtest/gtest.h>

#include "core/rt/runtime.hpp"
#include "testing/fake_cloud.hpp"

namespace hub::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;

TEST(UrlWithoutCredentials, Forms) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://admin:s3cret@10.0.0.2:8080/onvif/device_service",
       "http://10.0.0.2:8080/onvif/device_service"},
      {"http://admin@cam/x", "http://cam/x"},
      {"https://cam/x?a=1", "https://cam/x?a=1"},
      {"http://u:p;AUTH=x@cam/", "http://cam/"},
      {"not a url", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(url_without_credentials(in), want) << in;
}

class PostTest : public ::testing::Test {
 protected:
  Result run(PostRequest r) { return runtime_.block_on(post(std::move(r), pool_)); }
  PostRequest to(std::string path) {
    PostRequest r;
    r.url = fake_.base_url() + path;
    r.content_type = "application/soap+xml; charset=utf-8";
    r.body = "<x/>";
    return r;
  }
  testing::FakeCloud fake_{testing::FakeCloudOptions{.plain_http = true}};
  boost::asio::thread_pool pool_{1};
  rt::Runtime runtime_{1, pool_};
};

TEST_F(PostTest, SendsTheBodyAndNeverTheUrlCredentials) {
  fake_.script({.target_prefix = "/svc", .status = 200, .body = "reply"});
  PostRequest r = to("/svc");
  r.url.insert(r.url.find("://") + 3, "admin:s3cret@");
  const Result res = run(r);
  ASSERT_TRUE(res.has_value()) << res.error().text;
  EXPECT_EQ(res->body, "reply");
  const auto got = fake_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, "<x/>");
  EXPECT_EQ(got[0].header("Content-Type"), "application/soap+xml; charset=utf-8");
  EXPECT_FALSE(got[0].header("Authorization").has_value());
}

TEST_F(PostTest, LimitsAndRefusals) {
  fake_.script({.target_prefix = "/big", .body = std::string(5000, 'x')});
  fake_.script({.target_prefix = "/slow", .delay = 5s});
  fake_.script({.target_prefix = "/moved", .status = 302, .headers = {{"Location", "/svc"}}});
  PostRequest big = to("/big");
  big.body_limit = 4096;
  EXPECT_EQ(run(big).error().failure, Failure::BodyTooLarge);
  PostRequest slow = to("/slow");
  slow.time_limit = 300ms;
  EXPECT_EQ(run(slow).error().failure, Failure::TimedOut);
  EXPECT_EQ(run(to("/moved"))->status, 302);
  PostRequest ftp = to("/x");
  ftp.url = "ftp://127.0.0.1/x";
  EXPECT_EQ(run(ftp).error().failure, Failure::InvalidRequest);
}

}  // namespace
}  // namespace hub::platform::http
