// The cloud REST and storage requests against the fake cloud over TLS.
#include "core/cloud/cloud_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/cloud/cloud_texts.hpp"
#include "core/rt/runtime.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/socket_util.hpp"

namespace hub::cloud {
namespace {

using hub::testing::refused_port;

using namespace std::chrono_literals;
using nlohmann::json;
using platform::http::Method;
using testing::FakeAnswer;
using testing::FakeCloud;
using testing::FakeHeaders;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kKey = "anon-key-1";

// Joins two views into a string, which the expected error texts need as prefix plus detail. With
// one argument it just converts the view for a comparison.
std::string text(std::string_view a, std::string_view b = {}) {
  return std::string(a) + std::string(b);
}

// Holds a fake cloud, a runtime and a client aimed at that cloud. The helpers block the test
// thread until the awaited request is finished, so a test can look at the fake's request log as
// soon as a helper returns. They use client_ as it is at the time of the call, which lets a test
// replace the client or shorten its limit halfway.
class CloudRequests : public ::testing::Test {
 protected:
  // Tables have to exist before they are asked for; a request for one that was not created is
  // answered with 404, which a later test relies on.
  CloudRequests() {
    for (const char* t : {"devices", "print_jobs", "vision_events"}) fake_.create_table(t);
  }

  // The server to trust and the address to call are separate arguments, so a test can aim the
  // client at another place while it still trusts the certificate authority of `fake` alone.
  CloudClient client_for(const FakeCloud& fake, std::string_view url, std::string_view key = kKey) {
    return new_cloud_client(url, base::Secret(std::string(key)), "org-1",
                            platform::http::Client::create_trusting_only(fake.ca_pem()),
                            runtime_.blocking_pool());
  }
  CloudResult rest(Method method, std::string path, std::string query,
                   std::optional<json> body = std::nullopt) {
    return runtime_.block_on(rest_request(client_, method, path, query, std::move(body)));
  }
  CloudResult upsert(std::string table, std::string columns, json body) {
    return runtime_.block_on(rest_upsert(client_, table, columns, std::move(body)));
  }
  std::expected<void, std::string> upload(std::string path, std::string type, std::string bytes) {
    return runtime_.block_on(storage_upload(client_, path, type, std::move(bytes)));
  }
  // Fails the test unless the log holds exactly one request, yet hands back an empty one when
  // there is none, so the checks after it report differences instead of reading past the end.
  // After earlier requests a test has to clear the log first.
  testing::FakeRequest only_request() {
    const auto log = fake_.requests();
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? testing::FakeRequest{} : log.back();
  }

  // The order of these members matters: client_ is built from the other two, so they must be
  // declared before it.
  FakeCloud fake_;
  rt::Runtime runtime_{1, 2};
  // The two extra slashes make the requests of this fixture depend on the base address being
  // trimmed.
  CloudClient client_ = client_for(fake_, fake_.base_url() + "//");
};

TEST_F(CloudRequests, AddressesAndHeadersOfEveryKindOfRequest) {
  // An empty `prefer` or `upsert` means that the header must be missing, not that it goes
  // unchecked.
  struct Case {
    std::string name;
    std::function<void()> send;
    std::string method;
    std::string target;
    std::optional<std::string> prefer;
    std::string content_type = "application/json";
    std::string body{};
    std::optional<std::string> upsert{};
  };
  const std::string jpeg = "\xff\xd8jpeg\0bytes";
  // Leading slashes of a path are dropped however many there are. DELETE, PATCH and POST ask for
  // the touched rows in Prefer while GET sends no such header, and an upload sends x-upsert
  // instead. A content type with a line break in it is replaced by application/json.
  const std::vector<Case> cases = {
      {"get", [&] { rest(Method::Get, "/devices", "?hub_id=eq.7"); }, "GET",
       "/rest/v1/devices?hub_id=eq.7", std::nullopt},
      {"get without slash", [&] { rest(Method::Get, "devices", "?hub_id=eq.7"); }, "GET",
       "/rest/v1/devices?hub_id=eq.7", std::nullopt},
      {"get many slashes", [&] { rest(Method::Get, "///devices", ""); }, "GET", "/rest/v1/devices",
       std::nullopt},
      {"delete", [&] { rest(Method::Delete, "devices", "?id=eq.1"); }, "DELETE",
       "/rest/v1/devices?id=eq.1", "return=representation"},
      {"patch",
       [&] {
         // The members are given as status, then b, but the expected body has b first, because
         // nlohmann::json keeps object members sorted by key.
         rest(Method::Patch, "print_jobs", "?id=eq.1&status=eq.queued",
              json{{"status", "printing"}, {"b", 1.5}});
       },
       "PATCH", "/rest/v1/print_jobs?id=eq.1&status=eq.queued", "return=representation",
       "application/json", R"({"b":1.5,"status":"printing"})"},
      {"post",
       [&] {
         // The explicit json::array settles that the body is a list of one row; nested braces
         // alone can be read as an object or as an array.
         rest(Method::Post, "devices", "", json::array({{{"name", "p"}}}));
       },
       "POST", "/rest/v1/devices", "return=representation", "application/json",
       R"([{"name":"p"}])"},
      {"upsert",
       [&] {
         // The column list travels in the query as on_conflict with its comma left as it is, and
         // Prefer asks for a merge as well as for the rows.
         upsert("vision_events", "organization_id,event_id", json{{"event_id", "e"}});
       },
       "POST", "/rest/v1/vision_events?on_conflict=organization_id,event_id",
       "resolution=merge-duplicates,return=representation", "application/json",
       R"({"event_id":"e"})"},
      {"upsert with slash", [&] { upsert("/vision_events", "organization_id", json::array()); },
       "POST", "/rest/v1/vision_events?on_conflict=organization_id",
       "resolution=merge-duplicates,return=representation", "application/json", "[]"},
      {"upload", [&] { upload("vision/2024/a.jpg", "image/jpeg", jpeg); }, "POST",
       "/storage/v1/object/crate-scope/vision/2024/a.jpg", std::nullopt, "image/jpeg", jpeg,
       "true"},
      {"upload with a bad type", [&] { upload("vision/x.jpg", "image/jpeg\r\nX-Evil: 1", "b"); },
       "POST", "/storage/v1/object/crate-scope/vision/x.jpg", std::nullopt, "application/json", "b",
       "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty log, because only_request() accepts a single entry.
    fake_.clear_requests();
    c.send();
    const testing::FakeRequest r = only_request();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("apikey"), kKey);
    EXPECT_EQ(r.header("Authorization"), text("Bearer ", kKey));
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    EXPECT_EQ(r.header("Prefer"), c.prefer);
    EXPECT_EQ(r.header("x-upsert"), c.upsert);
    // Just the last case could bring this header about: the name stands behind the line break in
    // its content type.
    EXPECT_EQ(r.header("X-Evil"), std::nullopt);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(CloudRequests, TheDefaultHeadersInOrder) {
  const platform::http::Headers expected = {{"apikey", std::string(kKey)},
                                            {"Authorization", text("Bearer ", kKey)},
                                            {"Content-Type", "application/json"}};
  EXPECT_EQ(cloud_request_headers(client_), expected);
}

TEST_F(CloudRequests, TheBaseAddressLosesOnlyItsTrailingSlashes) {
  // Nothing but slashes at the very end is cut. The fourth address ends in a blank, so its slash
  // stays, and an address made of slashes alone becomes empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://p.supabase.co///", "https://p.supabase.co"},
      {"https://p.supabase.co", "https://p.supabase.co"},
      {"https://h.example/base/path//", "https://h.example/base/path"},
      {"https://p.supabase.co/ ", "https://p.supabase.co/ "},
      {"///", ""},
  };
  for (const auto& [url, base] : cases) {
    // This overload takes no HTTP client. Nothing is sent here; the test reads just the fields of
    // the new client, its default limit of 20 seconds among them.
    const CloudClient c =
        new_cloud_client(url, base::Secret("k"), "org-9", runtime_.blocking_pool());
    EXPECT_EQ(c.base_url, base) << url;
    EXPECT_EQ(c.organization_id, "org-9");
    EXPECT_EQ(c.request_limit, 20s);
  }
}

// A case with `value` set expects success. json(nullptr) is a set value, meaning a reply read as
// JSON null, and differs from std::nullopt, which sends the case to `error`.
struct ReplyCase {
  std::string name;
  int status = 200;
  std::string body{};
  FakeHeaders headers{};
  std::optional<json> value{};  // the result, else `error`
  std::string error{};
  bool error_is_prefix = false;
};

TEST_F(CloudRequests, RepliesBecomeValuesOrErrorTexts) {
  // The body is longer than the 300 characters an error text keeps, so the cut shows.
  const std::string long_body = "{\"message\":\"" + std::string(1000, 'm') + "\"}";
  std::string chinese;
  // 400 characters of three bytes make 1200 bytes. The expected text keeps 900 of them, which is
  // 300 characters; a cut at 300 bytes would leave just 100.
  for (int i = 0; i < 400; ++i) chinese += "错";
  // A blank body gives null, while an empty array stays an array. Charsets are converted before
  // the text is used: the lone byte 0xE9 becomes two UTF-8 bytes ahead of the JSON parser, and the
  // GBK message arrives readable in the error. A byte that fits no UTF-8 sequence turns into
  // U+FFFD, and a status without a known reason gets a placeholder for it.
  const std::vector<ReplyCase> cases = {
      {"204 empty", 204, "", {}, json(nullptr)},
      {"blank body", 200, " \r\n\t \n", {}, json(nullptr)},
      {"empty array", 201, "[]", {}, json::array()},
      {"rows", 200, R"([{"id":"a","n":2}])", {}, json::array({{{"id", "a"}, {"n", 2}}})},
      {"latin-1 body",
       200,
       "\"caf\xe9\"",
       {{"Content-Type", "application/json; charset=ISO-8859-1"}},
       json("caf\xc3\xa9")},
      {"409 long",
       409,
       long_body,
       {},
       std::nullopt,
       text(kSupabaseStatus, "409 Conflict: ") + long_body.substr(0, 300)},
      {"500 empty",
       500,
       "",
       {},
       std::nullopt,
       text(kSupabaseStatus, "500 Internal Server Error: ")},
      {"599", 599, "x", {}, std::nullopt, text(kSupabaseStatus, "599 <unknown status code>: x")},
      {"404 Chinese",
       404,
       chinese,
       {},
       std::nullopt,
       text(kSupabaseStatus, "404 Not Found: ") + chinese.substr(0, 900)},
      {"GBK error",
       503,
       "\xb4\xf2\xd3\xa1\xbb\xfa\xc0\xeb\xcf\xdf",
       {{"Content-Type", "text/plain; charset=GBK"}},
       std::nullopt,
       text(kSupabaseStatus, "503 Service Unavailable: 打印机离线")},
      {"broken UTF-8",
       400,
       "a\xff",
       {},
       std::nullopt,
       text(kSupabaseStatus, "400 Bad Request: a\xef\xbf\xbd")},
      {"HTML", 200, "<html><body>hi</body></html>", {}, std::nullopt, text(kReplyJsonFailed), true},
      {"truncated JSON", 200, "[{\"id\":", {}, std::nullopt, text(kReplyJsonFailed), true},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.script({.target_prefix = "/rest/v1/print_jobs",
                  .status = c.status,
                  .body = c.body,
                  .headers = c.headers});
    const CloudResult r = rest(Method::Get, "print_jobs", "?status=eq.queued");
    if (c.value) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.value);
    } else if (c.error_is_prefix) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error(), StartsWith(c.error));
      // The parser's own wording is not pinned down, but something must follow the fixed prefix.
      EXPECT_GT(r.error().size(), c.error.size());
      EXPECT_THAT(r.error(), Not(HasSubstr("<html>")));  // the parser's words, not the body
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(CloudRequests, FailuresBeforeTheReplyHeadAndWhileReadingIt) {
  // One way to fail for each stage: the connection closes before any reply head, it closes in the
  // middle of the body, or the answer takes longer than the client waits. The error prefix tells
  // whether the head had arrived.
  fake_.script({.target_prefix = "/rest/v1/devices?drop",
                .close = FakeAnswer::Close::BeforeHead,
                .times = 0});
  fake_.script({.target_prefix = "/rest/v1/devices?cut",
                .status = 500,
                .body = "{\"message\":",
                .close = FakeAnswer::Close::AfterHead,
                .times = 0});
  fake_.script({.target_prefix = "/rest/v1/devices?slow", .delay = 60s, .times = 0});
  const std::string before = text(kHttpRequestFailed);
  const std::string reading = text(kReadReplyFailed);

  EXPECT_THAT(rest(Method::Get, "devices", "?drop").error(), StartsWith(before));
  // The body is read before the status is looked at: a broken body wins over the 500.
  EXPECT_THAT(rest(Method::Get, "devices", "?cut").error(), StartsWith(reading));
  // The limit is shortened only now, after the two cases that do not depend on it. 300 ms against
  // a delay of 60 s lets the limit decide the outcome without slowing the test.
  client_.request_limit = 300ms;
  EXPECT_THAT(rest(Method::Get, "devices", "?slow").error(), StartsWith(before));

  // Nothing accepts connections on this port. The message must hold a cause after the prefix, not
  // the prefix alone.
  const std::string port = std::to_string(refused_port());
  client_ = client_for(fake_, "https://127.0.0.1:" + port);
  const CloudResult refused = rest(Method::Get, "devices", "");
  EXPECT_THAT(refused.error(), StartsWith(before));
  EXPECT_GT(refused.error().size(), before.size());

  client_ = client_for(fake_, "not an address");
  EXPECT_THAT(rest(Method::Get, "devices", "").error(), StartsWith(before));

  // The client goes on trusting the authority of fake_ alone, so the handshake with this second
  // server has to fail. Its empty request log shows that no request, and so no key, got through.
  FakeCloud other_ca({.leaf_from_other_ca = true});
  client_ = client_for(fake_, other_ca.base_url());
  EXPECT_THAT(rest(Method::Get, "devices", "").error(), StartsWith(before));
  EXPECT_TRUE(other_ca.requests().empty());
}

TEST_F(CloudRequests, UploadStatusesAndFailures) {
  // Upload errors keep 200 characters of the body, not the 300 that the table requests keep, so
  // 300 characters are enough to show the cut.
  const std::string body300(300, 'e');
  fake_.script(
      {.target_prefix = "/storage/v1/object/crate-scope/denied", .status = 403, .body = body300});
  fake_.script({.target_prefix = "/storage/v1/object/crate-scope/unreadable",
                .status = 403,
                .body = "{\"err",
                .close = FakeAnswer::Close::AfterHead});
  fake_.script({.target_prefix = "/storage/v1/object/crate-scope/ok-but-cut",
                .status = 200,
                .body = "{",
                .close = FakeAnswer::Close::AfterHead});
  fake_.script({.target_prefix = "/storage/v1/object/crate-scope/drop",
                .close = FakeAnswer::Close::BeforeHead});
  fake_.script({.target_prefix = "/storage/v1/object/crate-scope/weird", .status = 599});

  EXPECT_EQ(
      upload("denied", "image/jpeg", "b").error(),
      text(kUploadStatusOpen, "403 Forbidden") + text(kUploadStatusClose) + body300.substr(0, 200));
  // Here the status wins over a broken body: the text names the 403 and leaves the body part
  // empty. For the table requests it is the other way round, and the read failure is reported.
  EXPECT_EQ(upload("unreadable", "image/jpeg", "b").error(),
            text(kUploadStatusOpen, "403 Forbidden") + text(kUploadStatusClose));
  EXPECT_EQ(upload("weird", "image/jpeg", "b").error(),
            text(kUploadStatusOpen, "599 <unknown status code>") + text(kUploadStatusClose));
  // A success status is enough for an upload; the body, cut off here, does not matter.
  EXPECT_TRUE(upload("ok-but-cut", "image/jpeg", "b"));
  const auto dropped = upload("drop", "image/jpeg", "b");
  EXPECT_THAT(dropped.error(), StartsWith(text(kUploadFailed)));
  EXPECT_GT(dropped.error().size(), kUploadFailed.size());

  // Both uploads go to one path with different types, so the stored object must show the second
  // one's bytes and its content type.
  ASSERT_TRUE(upload("vision/k.jpg", "image/jpeg", "first"));
  ASSERT_TRUE(upload("vision/k.jpg", "image/png", "second"));  // x-upsert overwrites
  const auto stored = fake_.object("crate-scope", "vision/k.jpg");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bytes, "second");
  EXPECT_EQ(stored->content_type, "image/png");
}

TEST_F(CloudRequests, AnAnonKeyThatCannotBeAHeaderSendsNothing) {
  // A line feed, a line break followed by a second header, DEL and a NUL in the middle. The last
  // key is given with its length, because a plain literal would end at the NUL.
  const std::vector<std::string> keys = {"key\n", "key\r\nX-Injected: 1", "key\x7f",
                                         std::string("k\0y", 3)};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    client_ = client_for(fake_, fake_.base_url(), key);
    const CloudResult r = rest(Method::Get, "devices", "");
    EXPECT_EQ(r.error(), text(kHttpRequestFailed, "the anon key holds a control character"));
    const auto up = upload("vision/a.jpg", "image/jpeg", "b");
    EXPECT_EQ(up.error(), text(kUploadFailed, "the anon key holds a control character"));
  }
  EXPECT_TRUE(fake_.requests().empty());
  // The key is checked before anything is opened: besides the empty request log, the fake has not
  // counted a single TLS connection.
  EXPECT_EQ(fake_.tls_connections(), 0u);

  // A tab is the one control character that may stand in a header value, so this key is sent
  // unchanged.
  client_ = client_for(fake_, fake_.base_url(), "key\twith-tab");
  ASSERT_TRUE(rest(Method::Get, "devices", ""));
  EXPECT_EQ(only_request().header("apikey"), "key\twith-tab");
}

// A call made on the calling thread gives what the awaited call gives for the same reply; one
// whose reply is only checked gives null for JSON and the same failure for anything else.
TEST_F(CloudRequests, CallsOnTheCallingThreadAnswerAsTheAwaitedOnes) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    FakeAnswer::Close close = FakeAnswer::Close::No;
  };
  const Case cases[] = {
      {"rows", 201, R"([{"id":"a","n":{"deep":[1,2,{"x":null}]}}])"},
      {"blank", 204, ""},
      {"error status", 409, R"({"message":"dup"})"},
      {"HTML", 200, "<html>hi</html>"},
      {"broken deep inside", 200, R"([{"n":{"deep":[1,]}}])"},
      {"cut after the head", 200, R"([{"id":)", FakeAnswer::Close::AfterHead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called again before each request, so that the awaited call and both direct ones meet the
    // same scripted reply.
    auto answer = [&] {
      fake_.script({.target_prefix = "/rest/v1/devices",
                    .status = c.status,
                    .body = c.body,
                    .close = c.close});
    };
    answer();
    // The result of the awaited call is the measure for the two direct calls below, so this test
    // does not repeat the expected values.
    const CloudResult awaited = runtime_.block_on(rest_call_text(
        client_, Method::Post, "devices", "?on_conflict=id", std::string("return=minimal"), "[]"));
    // Kept must give the parsed value, Checked just null. The case that breaks deep inside shows
    // that checking still has to read the whole text: the outer array looks right until the stray
    // comma.
    for (ReplyUse use : {ReplyUse::Kept, ReplyUse::Checked}) {
      answer();
      // The log still holds the previous call, which would make only_request() fail.
      fake_.clear_requests();
      const CloudResult now = rest_call_now(client_, Method::Post, "devices", "?on_conflict=id",
                                            std::string("return=minimal"), "[]", use, {});
      const testing::FakeRequest sent = only_request();
      EXPECT_EQ(sent.target, "/rest/v1/devices?on_conflict=id");
      EXPECT_EQ(sent.header("Prefer"), "return=minimal");
      EXPECT_EQ(sent.body, "[]");
      if (!awaited) {
        EXPECT_EQ(now, awaited);
      } else if (use == ReplyUse::Kept) {
        EXPECT_EQ(now, awaited);
      } else {
        EXPECT_EQ(now, CloudResult(json(nullptr)));
      }
    }
  }

  // A GET without a body or Prefer, as the lookups send it.
  fake_.clear_requests();
  // The two std::nullopt arguments are Prefer and the body, and neither may turn up in the
  // request, not even as an empty header.
  ASSERT_TRUE(rest_call_now(client_, Method::Get, "devices", "?id=eq.a", std::nullopt, std::nullopt,
                            ReplyUse::Kept, {}));
  const testing::FakeRequest get = only_request();
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.header("Prefer"), std::nullopt);
  EXPECT_TRUE(get.body.empty());
}

TEST_F(CloudRequests, CallsOnTheCallingThreadStopAndRefuseAsTheAwaitedOnes) {
  fake_.clear_requests();
  // The stop is requested before the call starts, so it has to fail with the usual prefix and
  // without anything reaching the server.
  std::stop_source stopped;
  stopped.request_stop();
  const CloudResult r = rest_call_now(client_, Method::Get, "devices", "", std::nullopt,
                                      std::nullopt, ReplyUse::Kept, stopped.get_token());
  EXPECT_THAT(r.error(), StartsWith(text(kHttpRequestFailed)));
  EXPECT_TRUE(fake_.requests().empty());

  // The direct call refuses an unusable key with the same words as the awaited one.
  client_ = client_for(fake_, fake_.base_url(), "key\n");
  EXPECT_EQ(rest_call_now(client_, Method::Get, "devices", "", std::nullopt, std::nullopt,
                          ReplyUse::Kept, {})
                .error(),
            text(kHttpRequestFailed, "the anon key holds a control character"));
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(CloudRequests, EncodedQueryValuesArriveIntact) {
  // The name is full of characters that mean something in an address. Sent raw, the # would end
  // the query, leaving eq.a, which matches the second row instead of the first.
  const std::string name = "a#&=+ b/站,c";
  fake_.put_rows("devices",
                 json::array({{{"id", "d1"}, {"name", name}}, {{"id", "d2"}, {"name", "a"}}}));
  const std::string query =
      "?name=eq." + platform::http::encode_query_value(name) + "&select=id,name";
  const CloudResult r = rest(Method::Get, "devices", query);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::array({{{"id", "d1"}, {"name", name}}}));
  const testing::FakeRequest sent = only_request();
  // The value is percent-encoded byte by byte, so the Chinese character becomes %E7%AB%99, while
  // the comma in the select list stays plain as a separator.
  EXPECT_EQ(sent.target,
            "/rest/v1/devices?name=eq.a%23%26%3D%2B%20b%2F%E7%AB%99%2Cc&select=id,name");
  EXPECT_EQ(sent.query("name"), "eq." + name);

  // Commas separate the columns and are kept; other special characters within a name are encoded.
  EXPECT_EQ(conflict_columns_query("organization_id,event_id"), "organization_id,event_id");
  EXPECT_EQ(conflict_columns_query("a#b,c&d"), "a%23b,c%26d");
}

TEST_F(CloudRequests, WritesReadBackTheRowsTheyTouched) {
  const json event = {{"organization_id", "org-1"}, {"event_id", "e1"}, {"state", "open"}};
  // Both upserts carry the same organisation and event id, so the second changes the first row
  // instead of adding one, and the reply holds the row as it is after the change.
  ASSERT_TRUE(upsert("vision_events", "organization_id,event_id", event));
  json changed = event;
  changed["state"] = "closed";
  const CloudResult merged = upsert("vision_events", "organization_id,event_id", changed);
  ASSERT_TRUE(merged) << merged.error();
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_EQ(merged->at(0).at("state"), "closed");
  EXPECT_EQ(fake_.rows("vision_events").size(), 1u);

  fake_.put_rows("print_jobs", json{{"id", "j1"}, {"status", "queued"}});
  // The filter names the expected status as well as the id. The first PATCH moves the job from
  // queued to printing, so the second matches nothing and gets an empty array: the number of rows
  // returned tells the winner from the loser, as both calls succeed.
  const std::string claim = "?id=eq.j1&status=eq.queued";
  const CloudResult won = rest(Method::Patch, "print_jobs", claim, json{{"status", "printing"}});
  ASSERT_TRUE(won);
  EXPECT_EQ(won->size(), 1u);
  const CloudResult lost = rest(Method::Patch, "print_jobs", claim, json{{"status", "printing"}});
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost, json::array());

  const CloudResult none = rest(Method::Delete, "devices", "?id=eq.nothing");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, json::array());  // "matched no row", not null

  // The fixture did not create this table. An unknown table is an error, unlike a filter without a
  // match.
  const CloudResult missing = rest(Method::Get, "pack_cameras", "");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith(text(kSupabaseStatus, "404 Not Found: ")));
  EXPECT_THAT(missing.error(), HasSubstr("Could not find the table"));
}

TEST_F(CloudRequests, CopiesOfAClientShareItsConnections) {
  // The copy's request runs between two of the original's. With a single TLS connection counted
  // for all three, the copy must have used the original's connection and left it open for the next
  // request.
  const CloudClient copy = client_;
  ASSERT_TRUE(rest(Method::Get, "devices", ""));
  ASSERT_TRUE(runtime_.block_on(rest_request(copy, Method::Get, "devices", "", std::nullopt)));
  ASSERT_TRUE(rest(Method::Get, "devices", ""));
  EXPECT_EQ(fake_.tls_connections(), 1u);
}

}  // namespace
}  // namespace hub::cloud
