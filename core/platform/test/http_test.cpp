// The HTTP layer against the fake cloud over TLS with the test CA.
#include "core/platform/http.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/rt/runtime.hpp"
#include "core/rt/timeout.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/socket_util.hpp"

namespace hub::platform::http {
namespace {

using hub::testing::refused_port;

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeCloud;
using testing::FakeCloudOptions;
using ::testing::HasSubstr;
using ::testing::Not;

class Http : public ::testing::Test {
 protected:
  Request get(std::string path) {
    Request r;
    r.url = fake_.base_url() + path;
    return r;
  }
  Result perform(const Request& r) { return client_.perform(r); }
  // A redirect answer of `fake` for `from`, `times` times (0: always).
  static void redirect(FakeCloud& fake, std::string from, std::string to, int status = 302,
                       int times = 1) {
    fake.script({.target_prefix = std::move(from),
                 .status = status,
                 .headers = {{"Location", std::move(to)}},
                 .times = times});
  }
  Result follow(std::string path, std::uint32_t max_redirects) {
    Request r = get(std::move(path));
    r.max_redirects = max_redirects;
    return perform(r);
  }

  FakeCloud fake_;
  Client client_ = Client::create_trusting_only(fake_.ca_pem());
};

TEST_F(Http, EveryMethodSendsItsBodyAndReadsTheReply) {
  fake_.script({.target_prefix = "/echo",
                .status = 201,
                .body = "hello",
                .headers = {{"X-Reply", "yes"}, {"Content-Type", "text/plain"}},
                .times = 0});
  struct Case {
    Method method;
    std::optional<std::string> body;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {Method::Get, std::nullopt, "GET"},   {Method::Post, "{\"a\":1}", "POST"},
      {Method::Post, std::nullopt, "POST"}, {Method::Patch, "p", "PATCH"},
      {Method::Put, "put body", "PUT"},     {Method::Delete, std::nullopt, "DELETE"},
      {Method::Delete, "d", "DELETE"},      {Method::Head, std::nullopt, "HEAD"},
      {Method::Get, std::nullopt, "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.body ? " with body" : ""));
    fake_.clear_requests();
    Request r = get("/echo/x?q=1");
    r.method = c.method;
    r.body = c.body;
    const Result res = perform(r);
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(find_header(res->headers, "x-reply"), "yes");
    EXPECT_EQ(res->body, c.method == Method::Head ? "" : "hello");
    const auto log = fake_.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, c.name);
    EXPECT_EQ(log[0].target, "/echo/x?q=1");
    EXPECT_EQ(log[0].body, c.body.value_or(""));
  }
  EXPECT_EQ(fake_.tls_connections(), 1u);  // every reply, HEAD's too, left the connection usable
}

TEST_F(Http, SendsTheGivenHeadersAndNoneOfCurlsDefaultsForABody) {
  Request r = get("/h");
  r.method = Method::Post;
  r.body = "raw";
  r.headers = {{"X-Tab", "a\tb"}, {"X-Empty", ""}, {"X-Utf8", "站点"}};
  ASSERT_TRUE(perform(r));
  const auto log = fake_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("X-Tab"), "a\tb");
  EXPECT_EQ(log[0].header("X-Empty"), "");
  EXPECT_EQ(log[0].header("X-Utf8"), "站点");
  EXPECT_EQ(log[0].header("Content-Type"), std::nullopt);  // no form type slipped in
  EXPECT_EQ(log[0].header("Expect"), std::nullopt);
  EXPECT_EQ(log[0].header("Content-Length"), "3");
}

TEST_F(Http, RefusesBadHeadersAndSchemesBeforeConnecting) {
  struct Case {
    std::string url;
    Header header;
  };
  const std::string base = fake_.base_url();
  const std::vector<Case> cases = {
      {base + "/a", {"X-Key", "secret\r\nX-Injected: 1"}},
      {base + "/a", {"X-Key", "secret\n"}},
      {base + "/a", {"X-Key", std::string("sec\0ret", 7)}},
      {base + "/a", {"X-Key", "secret\x7f"}},
      {base + "/a", {"X-Key", "secret\x01"}},
      {base + "/a", {"Bad Name", "v"}},
      {base + "/a", {"", "v"}},
      {"ftp://127.0.0.1:" + std::to_string(fake_.port()) + "/a", {"X", "v"}},
      {"file:///etc/passwd", {"X", "v"}},
      {"gopher://127.0.0.1/", {"X", "v"}},
      {"127.0.0.1/a", {"X", "v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.header.name);
    Request r;
    r.url = c.url;
    r.headers = {c.header};
    const Result res = perform(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().failure, Failure::InvalidRequest);
    EXPECT_THAT(res.error().text, Not(HasSubstr("secret")));
  }
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(fake_.tls_connections(), 0u);
}

TEST_F(Http, CapsTheReplyBody) {
  fake_.script({.target_prefix = "/big", .body = std::string(1000, 'x'), .times = 0});
  Request r = get("/big");
  r.body_limit = 1000;
  const Result at_limit = perform(r);
  ASSERT_TRUE(at_limit) << at_limit.error().text;
  EXPECT_EQ(at_limit->body.size(), 1000u);

  r.body_limit = 999;
  const Result over = perform(r);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().failure, Failure::BodyTooLarge);
  EXPECT_EQ(over.error().status, 200);  // the head had come: the body broke off

  const Client small = Client::create_trusting_only(fake_.ca_pem(), {.body_limit = 10});
  const Result by_default = small.perform(get("/big"));
  ASSERT_FALSE(by_default);
  EXPECT_EQ(by_default.error().failure, Failure::BodyTooLarge);
}

TEST_F(Http, DoesNotFollowRedirects) {
  fake_.script({.target_prefix = "/moved",
                .status = 302,
                .headers = {{"Location", fake_.base_url() + "/elsewhere"}}});
  const Result res = perform(get("/moved"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  const auto log = fake_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/moved");
}

TEST_F(Http, FollowsABoundedChainOfRedirectsWhenAsked) {
  fake_.script({.target_prefix = "/first",
                .status = 301,
                .body = "moved",
                .headers = {{"Location", fake_.base_url() + "/second"}, {"X-Hop", "1"}}});
  redirect(fake_, "/second", "/final");
  fake_.script({.target_prefix = "/final", .body = "the bundle", .headers = {{"X-Final", "y"}}});
  Request r = get("/first");
  r.max_redirects = 5;
  std::string pieces;
  r.on_piece = [&pieces](std::string_view piece, std::optional<std::uint64_t>) { pieces += piece; };
  const Result res = perform(r);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "the bundle");
  EXPECT_EQ(pieces, "the bundle");  // a redirect's own body is not the reply's
  EXPECT_EQ(find_header(res->headers, "X-Final"), "y");
  EXPECT_FALSE(find_header(res->headers, "X-Hop"));
  const auto log = fake_.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].target, "/final");
}

TEST_F(Http, AFollowedRedirectLoopEndsAtTheBound) {
  redirect(fake_, "/loop", fake_.base_url() + "/loop", 307, 0);
  const Result res = follow("/loop", 3);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().failure, Failure::Redirect);
  EXPECT_EQ(res.error().text, "more than 3 redirects");
  EXPECT_FALSE(res.error().status);
  EXPECT_EQ(fake_.requests().size(), 4u);
}

TEST_F(Http, AFollowedRedirectNeverLeavesHttpsForHttp) {
  FakeCloud plain(FakeCloudOptions{.plain_http = true});
  plain.script({.target_prefix = "/x", .body = "plain", .times = 0});
  redirect(fake_, "/down", plain.base_url() + "/x", 302, 0);
  const Result refused = follow("/down", 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure, Failure::Redirect);
  EXPECT_TRUE(plain.requests().empty());
  // Not followed at all, the same reply is the answer.
  const Result unfollowed = follow("/down", 0);
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->status, 302);

  // Upward is fine: a plain address that moved to https.
  fake_.script({.target_prefix = "/up", .body = "secure"});
  redirect(plain, "/moved", fake_.base_url() + "/up", 301);
  Request up;
  up.url = plain.base_url() + "/moved";
  up.max_redirects = 1;
  const Result upgraded = perform(up);
  ASSERT_TRUE(upgraded) << upgraded.error().text;
  EXPECT_EQ(upgraded->body, "secure");
}

TEST_F(Http, AStopRequestAbortsASlowTransferAtOnce) {
  fake_.script({.target_prefix = "/slow", .delay = 60s});
  std::stop_source stop;
  std::thread stopper([&] {
    fake_.wait_for_requests(1);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const Result res = client_.perform(get("/slow"), stop.get_token());
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().failure, Failure::Stopped);
  EXPECT_LT(took, 20s);  // far below the 60 s the server holds the reply back

  std::stop_source already;
  already.request_stop();
  fake_.clear_requests();
  const Result before = client_.perform(get("/never"), already.get_token());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().failure, Failure::Stopped);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Http, AnAbandonedAsyncWaitAbortsItsTransfer) {
  fake_.script({.target_prefix = "/slow", .delay = 60s});
  boost::asio::thread_pool pool(1);
  rt::Runtime runtime(1, pool);
  const auto limited = runtime.block_on(rt::with_timeout(client_.send(get("/slow"), pool), 200ms));
  EXPECT_FALSE(limited);  // the time limit fired
  // The pool's only thread is free again only when the first transfer was aborted.
  const auto next = runtime.block_on(rt::with_timeout(client_.send(get("/after"), pool), 30s));
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next);
  runtime.stop();
  pool.join();
}

TEST_F(Http, ClassifiesTransportFailures) {
  fake_.script({.target_prefix = "/slow", .delay = 60s});
  fake_.script({.target_prefix = "/drop", .close = FakeAnswer::Close::BeforeHead});
  fake_.script({.target_prefix = "/cut", .body = "part", .close = FakeAnswer::Close::AfterHead});

  Request slow = get("/slow");
  slow.time_limit = 300ms;
  const Result timed_out = perform(slow);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().failure, Failure::TimedOut);
  EXPECT_FALSE(timed_out.error().status);

  const Result dropped = perform(get("/drop"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().failure, Failure::Receive);
  EXPECT_FALSE(dropped.error().status);

  const Result cut = perform(get("/cut"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().failure, Failure::Receive);
  EXPECT_EQ(cut.error().status, 200);

  Request refused;
  refused.url = "https://127.0.0.1:" + std::to_string(refused_port()) + "/";
  const Result no_connection = perform(refused);
  ASSERT_FALSE(no_connection);
  EXPECT_EQ(no_connection.error().failure, Failure::Connect);
  EXPECT_FALSE(no_connection.error().text.empty());
}

struct BadCertificate {
  std::string name;
  FakeCloudOptions options;
};

class HttpTrust : public ::testing::TestWithParam<BadCertificate> {};

TEST_P(HttpTrust, APeerThatFailsVerificationGetsNoRequest) {
  FakeCloud fake(GetParam().options);
  const Client client = Client::create_trusting_only(fake.ca_pem());
  Request r;
  r.url = fake.base_url() + "/rest/v1/devices";
  r.headers = {{"apikey", "k"}};
  const Result res = client.perform(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().failure, Failure::Tls);
  EXPECT_TRUE(fake.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Leaves, HttpTrust,
                         ::testing::Values(BadCertificate{"OtherHostName",
                                                          {.leaf_dns = {"other.example"},
                                                           .leaf_ips = {}}},
                                           BadCertificate{"OtherCa", {.leaf_from_other_ca = true}}),
                         [](const auto& p) { return p.param.name; });

TEST_F(Http, TheSystemStoreDoesNotTrustTheTestCa) {
  const Result res = Client::create().perform(get("/a"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().failure, Failure::Tls);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Http, OneClientAndItsCopiesReuseOneConnection) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(perform(get("/a")));
  EXPECT_EQ(fake_.tls_connections(), 1u);
  const Client copy = client_;
  ASSERT_TRUE(copy.perform(get("/b")));
  EXPECT_EQ(fake_.tls_connections(), 1u);

  const Client other = Client::create_trusting_only(fake_.ca_pem());
  ASSERT_TRUE(other.perform(get("/c")));
  EXPECT_EQ(fake_.tls_connections(), 2u);
  EXPECT_EQ(fake_.requests().size(), 5u);
}

TEST_F(Http, ServesConcurrentRequestsFromManyThreads) {
  std::vector<std::future<bool>> done;
  for (int t = 0; t < 6; ++t) {
    done.push_back(std::async(std::launch::async, [this, t] {
      bool ok = true;
      for (int i = 0; i < 5; ++i) {
        const Result r = client_.perform(get("/c/" + std::to_string(t)));
        ok = ok && r && r->status == 404;  // the fake's "no route"
      }
      return ok;
    }));
  }
  for (auto& f : done) EXPECT_TRUE(f.get());
  EXPECT_EQ(fake_.requests().size(), 30u);
  EXPECT_LE(fake_.tls_connections(), 6u);
}

// A source over `text` handing out at most `piece` bytes a call; `stop_at` fails the read there.
BodySource source_of(std::shared_ptr<std::string> text, std::size_t piece,
                     std::size_t stop_at = std::string::npos) {
  auto at = std::make_shared<std::size_t>(0);
  return BodySource{text->size(),
                    [text, at, piece, stop_at](char* buf, std::size_t n) -> std::optional<size_t> {
                      if (*at >= stop_at) return std::nullopt;
                      const std::size_t k = std::min({n, piece, text->size() - *at});
                      std::copy_n(text->data() + *at, k, buf);
                      *at += k;
                      return k;
                    }};
}

TEST_F(Http, AStreamedBodyGoesOutAsTheSameBytesWithItsLength) {
  auto text = std::make_shared<std::string>(300'000, 'x');
  for (std::size_t i = 0; i < text->size(); i += 7) (*text)[i] = static_cast<char>('a' + i % 26);
  for (const Method m : {Method::Post, Method::Put, Method::Patch}) {
    SCOPED_TRACE(std::string(method_name(m)));
    fake_.clear_requests();
    Request r = get("/up");
    r.method = m;
    r.headers = {{"Content-Type", "video/mp4"}};
    r.body_source = source_of(text, 1000);
    const Result res = perform(r);
    ASSERT_TRUE(res) << res.error().text;
    const auto log = fake_.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, method_name(m));
    EXPECT_EQ(log[0].header("Content-Length"), std::to_string(text->size()));
    EXPECT_EQ(log[0].header("Content-Type"), "video/mp4");
    EXPECT_EQ(log[0].body, *text);
  }
}

TEST_F(Http, AStreamedBodyThatCannotBeReadAbortsTheRequest) {
  auto text = std::make_shared<std::string>(200'000, 'y');
  Request r = get("/up");
  r.method = Method::Post;
  r.body_source = source_of(text, 4096, 50'000);
  const Result res = perform(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().failure, Failure::Send);

  Request both = get("/up");
  both.method = Method::Post;
  both.body = "x";
  both.body_source = source_of(text, 10);
  ASSERT_FALSE(perform(both));
  EXPECT_EQ(perform(both).error().failure, Failure::InvalidRequest);
}

TEST_F(Http, DotSegmentsStayInThePathWhenAskedTo) {
  Request squashed = get("/a/../b/./c");
  ASSERT_TRUE(perform(squashed));
  Request kept = get("/a/../b/./c");
  kept.path_as_is = true;
  ASSERT_TRUE(perform(kept));
  const auto log = fake_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/b/c");
  EXPECT_EQ(log[1].target, "/a/../b/./c");
}

// A query may go to curl apart from the address; the request line must come out as curl
// writes it from the whole URL, and what curl refuses must still be refused.
TEST_F(Http, TheRequestLineIsTheOneTheWholeAddressMakes) {
  std::string names;
  for (int i = 0; i < 100; ++i) {
    names += fmt::format("{}seg-20240501T10{:02}{:02}.mp4", i == 0 ? "" : ",", i / 60, i % 60);
  }
  const std::string filter = "/rest/v1/pack_video_segments?hub_id=eq.h-1&file_name=in.(" + names +
                             ")&select=file_name,protected";
  struct Case {
    std::string path;
    bool path_as_is;
    std::optional<std::string> target;  // none: refused before anything is sent
  };
  const std::vector<Case> cases = {
      {filter, false, filter},
      {"/q?a=%2F%c3%a9&b=it's+(1),*;x=y:z@w/v?u", false, "/q?a=%2F%c3%a9&b=it's+(1),*;x=y:z@w/v?u"},
      {"/a/../b/./c?x=1", false, "/b/c?x=1"},
      {"/a/../b/./c?x=1", true, "/a/../b/./c?x=1"},
      {"/a/.../c?x=..", false, "/a/.../c?x=.."},
      {"/p?x=1#part", false, "/p?x=1"},
      {"/p?", false, "/p?"},
      {"//p//q/?x=1", false, "//p//q/?x=1"},
      {"/a/%2e%2E/b?x=1", false, "/a/%2e%2E/b?x=1"},
      {"/p?x=%zz&y=%4", false, "/p?x=%zz&y=%4"},
      {"/p?x=a\r\nX-Injected: 1", false, std::nullopt},
      {"/p?x=a b", false, std::nullopt},
  };
  // A request that may follow a redirect always hands curl the whole URL.
  for (const Case& c : cases) {
    for (const std::uint32_t redirects : {0u, 1u}) {
      SCOPED_TRACE(c.path + (redirects > 0 ? " (whole URL)" : ""));
      fake_.clear_requests();
      Request r = get(c.path);
      r.path_as_is = c.path_as_is;
      r.max_redirects = redirects;
      const Result got = perform(r);
      const auto log = fake_.requests();
      if (!c.target) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().failure, Failure::InvalidRequest);
        EXPECT_TRUE(log.empty());
        continue;
      }
      ASSERT_TRUE(got) << got.error().text;
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].target, *c.target);
      EXPECT_EQ(log[0].header("Host"), "127.0.0.1:" + std::to_string(fake_.port()));
    }
  }
}

TEST_F(Http, AFollowedRedirectLeavesTheFirstQueryBehind) {
  redirect(fake_, "/first", "/final?to=1");
  fake_.script({.target_prefix = "/final", .body = "there"});
  const Result got = follow("/first?from=1", 1);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->body, "there");
  const auto log = fake_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/first?from=1");
  EXPECT_EQ(log[1].target, "/final?to=1");
}

// Requests one after the other on one client share the transfer handle of its connection set:
// nothing one of them set may shape the plain GET that follows it.
TEST_F(Http, NoRequestLeavesItsSettingsToTheNextOne) {
  fake_.script({.target_prefix = "/moved",
                .status = 302,
                .headers = {{"Location", fake_.base_url() + "/elsewhere"}},
                .times = 0});
  fake_.script({.target_prefix = "/big", .body = std::string(100, 'b'), .times = 0});
  auto text = std::make_shared<std::string>(5000, 'u');
  struct Case {
    std::string_view name;
    std::function<void(Request&)> shape;
  };
  const std::vector<Case> cases = {
      {"streamed PUT",
       [&](Request& r) {
         r.method = Method::Put;
         r.body_source = source_of(text, 1000);
       }},
      {"streamed POST",
       [&](Request& r) {
         r.method = Method::Post;
         r.body_source = source_of(text, 1000);
       }},
      {"HEAD", [](Request& r) { r.method = Method::Head; }},
      {"DELETE with body",
       [](Request& r) {
         r.method = Method::Delete;
         r.body = "gone";
       }},
      {"headers",
       [](Request& r) {
         r.headers = {{"X-Once", "1"}};
       }},
      {"redirects followed", [](Request& r) { r.max_redirects = 3; }},
      {"path as is", [](Request& r) { r.path_as_is = true; }},
      {"small body limit", [](Request& r) { r.body_limit = 10; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    fake_.clear_requests();
    Request first = get("/moved/a/../big");
    c.shape(first);
    (void)perform(first);
    Request plain_get = get("/moved/./x");
    ASSERT_TRUE(perform(plain_get));
    const Result big = perform(get("/big"));
    ASSERT_TRUE(big) << big.error().text;
    EXPECT_EQ(big->body.size(), 100u);
    const auto log = fake_.requests();
    ASSERT_GE(log.size(), 3u);
    const auto& after = log[log.size() - 2];
    EXPECT_EQ(after.method, "GET");
    EXPECT_EQ(after.target, "/moved/x");  // not followed, dot steps removed
    EXPECT_EQ(after.body, "");
    EXPECT_EQ(after.header("X-Once"), std::nullopt);
    EXPECT_EQ(after.header("Content-Length"), std::nullopt);
  }
  EXPECT_EQ(fake_.tls_connections(), 1u);
}

TEST(HttpText, EncodesPathSegmentsSoTheyNeverNameADirectoryStep) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3f2a-uuid_1", "3f2a-uuid_1"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "%2E%2E%2E"},
      {"a..", "a.."},
      {"a/b", "a%2Fb"},
      {"", ""},
      {"%2E", "%252E"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_path_segment(in), out) << in;
}

TEST(HttpText, EncodesQueryValuesOutsideTheUnreservedSet) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain-Value_1.~", "plain-Value_1.~"},
      {"#&=+", "%23%26%3D%2B"},
      {"a b/c?d", "a%20b%2Fc%3Fd"},
      {"eq.x,y", "eq.x%2Cy"},
      {"站", "%E7%AB%99"},
      {std::string("\0\n", 2), "%00%0A"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_query_value(in), out) << in;
}

TEST(HttpText, HeaderValueRule) {
  EXPECT_TRUE(is_valid_header_value("Bearer abc.def"));
  EXPECT_TRUE(is_valid_header_value("a\tb"));
  EXPECT_TRUE(is_valid_header_value("\xe7\xab\x99"));
  EXPECT_TRUE(is_valid_header_value(""));
  for (const char c : {'\0', '\x01', '\n', '\r', '\x1f', '\x7f'}) {
    EXPECT_FALSE(is_valid_header_value(std::string("a") + c)) << int(c);
  }
  EXPECT_TRUE(is_valid_header_name("x-upsert"));
  EXPECT_FALSE(is_valid_header_name("x upsert"));
  EXPECT_FALSE(is_valid_header_name("x:y"));
}

}  // namespace
}  // namespace hub::platform::http
