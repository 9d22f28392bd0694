#include "core/ws/actions_hub.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config_file.hpp"
#include "core/base/tokens.hpp"
#include "core/ws/test/ws_test_support.hpp"
#include "testing/hang_limit.hpp"
#include "testing/log_capture.hpp"

namespace hub::ws::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using hub::testing::kHangLimit;

class HubInfo : public WsFixture {
 protected:
  void SetUp() override {
    home_.env().set("COMPUTERNAME", "站台-1");
    home_.env().set("HOSTNAME", "other");
  }
};

TEST_F(HubInfo, AnswersWithoutTokenInKeyOrder) {
  const std::string expected =
      R"({"id":"1","ok":true,"data":{"app":"ternvale-lumarok",)"
      R"("capabilities":["document_print","scale_serial","cratescope"],"cloud_hub_id":null,)"
      R"("hostname":"站台-1","platform":"linux","version":"0.1.14"}})";
  EXPECT_EQ(call_text(R"({"id":"1","action":"hub.info"})"), expected);
  // A token, even a wrong one, and params change nothing.
  EXPECT_EQ(call_text(R"({"id":"1","action":"hub.info","token":"x","params":[1]})"), expected);
}

TEST_F(HubInfo, ReportsTheCloudRowAndReadsTheHostNameAnew) {
  config_.write_blocking()->cloud.hub_row_id = "row-9";
  home_.env().unset("COMPUTERNAME");
  const Response r = call(R"({"id":"2","action":"hub.info"})");
  ASSERT_TRUE(r.ok);
  const auto data = nlohmann::json::parse(serialize_response(r)).at("data");
  EXPECT_EQ(data.at("cloud_hub_id"), "row-9");
  EXPECT_EQ(data.at("hostname"), "other");
}

// Pairing, and the token it gives checked by a paired action of the test's own.
class HubPair : public WsFixture {
 protected:
  HubPair() {
    table().add("test.paired", TokenRule::Paired,
                [](const ActionContext& c) { return ok(c.request.id); });
  }
  static boost::asio::awaitable<Response> ok(std::string id) { co_return ws_reply_ok(id, nullptr); }
};

TEST_F(HubPair, RightCodeGivesATokenWhoseHashIsSaved) {
  hub::testing::LogCapture log("ws");
  const Response r = call(pair_request(kCode));
  ASSERT_TRUE(r.ok) << serialize_response(r);
  EXPECT_EQ(r.id, "p");
  ASSERT_EQ(r.data->size(), 1u);
  const std::string token = r.data->at("token").get<std::string>();
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;

  const std::string hash = base::salted_token_hash(kSalt, token);
  {
    auto cfg = config_.read_blocking();
    EXPECT_EQ(cfg->hub.token_hash, hash);
    EXPECT_EQ(cfg->hub.pairing_code, kCode);
    EXPECT_FALSE(cfg->hub.setup_done);
  }
  auto loaded = base::load_hub_config();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->hub.token_hash, hash);

  EXPECT_EQ(log.text(), "info WS 请求：action=hub.pair\ninfo 配对成功，已下发 token\n");
  EXPECT_EQ(log.text().find(token), std::string::npos);
}

TEST_F(HubPair, WrongCodesAreRefusedAndChangeNothing) {
  const std::string cases[] = {
      pair_request(" 234567"),
      pair_request("234567 "),
      pair_request("23456"),
      pair_request("2345678"),
      pair_request(""),
      R"({"id":"p","action":"hub.pair","params":{"code":234567}})",
      R"({"id":"p","action":"hub.pair","params":{"code":null}})",
      R"({"id":"p","action":"hub.pair","params":["234567"]})",
      R"({"id":"p","action":"hub.pair"})",
  };
  for (const std::string& text : cases) {
    hub::testing::LogCapture log("ws");
    const Response r = call(text);
    EXPECT_EQ(r.id, "p") << text;
    EXPECT_EQ(error_code_of(r), "INVALID_CODE") << text;
    EXPECT_EQ(message_of(r), "配对码不正确，请查看托盘图标上的配对码") << text;
    EXPECT_EQ(log.text(),
              "info WS 请求：action=hub.pair\nwarning 配对失败：配对码不正确，已拒绝本次配对请求\n")
        << text;
    EXPECT_EQ(log.text().find("23456"), std::string::npos) << text;
    EXPECT_FALSE(config_.read_blocking()->hub.token_hash) << text;
    clock_.advance(61s);  // each case on its own: no brake
  }
  EXPECT_FALSE(fs::exists(base::config_file_path()));
}

TEST_F(HubPair, OnlyTheLatestTokenPasses) {
  const std::string first = pair();
  const std::string second = pair();
  EXPECT_NE(first, second);
  EXPECT_EQ(error_code_of(call(request_with_token("test.paired", first))), "INVALID_TOKEN");
  EXPECT_TRUE(call(request_with_token("test.paired", second)).ok);
}

TEST_F(HubPair, ATokenInUseStopsPassingWhenThePairingChanges) {
  const std::string first = pair();
  ASSERT_TRUE(call(request_with_token("test.paired", first)).ok);
  ASSERT_TRUE(call(request_with_token("test.paired", first)).ok);
  const std::string second = pair();
  EXPECT_EQ(error_code_of(call(request_with_token("test.paired", first))), "INVALID_TOKEN");
  EXPECT_TRUE(call(request_with_token("test.paired", second)).ok);
  EXPECT_EQ(error_code_of(call(request_with_token("test.paired", first))), "INVALID_TOKEN");

  // Unpaired from the desktop shell: the token that passed a moment ago passes no more.
  config_.write_blocking()->hub.token_hash.reset();
  EXPECT_EQ(error_code_of(call(request_with_token("test.paired", second))), "INVALID_TOKEN");
  // A salt changed under the same hash (a configuration read anew) is another pairing too.
  const std::string third = pair();
  ASSERT_TRUE(call(request_with_token("test.paired", third)).ok);
  config_.write_blocking()->hub.token_salt = base::new_token_salt();
  EXPECT_EQ(error_code_of(call(request_with_token("test.paired", third))), "INVALID_TOKEN");
}

TEST_F(HubPair, FailedSaveKeepsTheTokenThatWasValid) {
  const std::string token = pair();
  const auto hash_before = config_.read_blocking()->hub.token_hash;
  fs::remove(base::config_file_path());
  fs::create_directories(base::config_file_path() / "inside");  // a directory where the file goes

  hub::testing::LogCapture log("ws");
  const Response r = call(pair_request(kCode));
  EXPECT_EQ(error_code_of(r), "INTERNAL");
  EXPECT_TRUE(message_of(r).starts_with("保存配对信息失败: 写入配置失败: ")) << message_of(r);
  EXPECT_FALSE(r.data);
  const std::string cause = message_of(r).substr(std::string_view("保存配对信息失败: ").size());
  EXPECT_EQ(log.text(), "info WS 请求：action=hub.pair\nerror 配对成功但保存失败: " + cause + "\n");

  EXPECT_EQ(config_.read_blocking()->hub.token_hash, hash_before);
  EXPECT_TRUE(call(request_with_token("test.paired", token)).ok);
}

TEST_F(HubPair, FailedFirstSaveLeavesTheHubUnpaired) {
  fs::create_directories(base::config_file_path() / "inside");
  EXPECT_EQ(error_code_of(call(pair_request(kCode))), "INTERNAL");
  EXPECT_FALSE(config_.read_blocking()->hub.token_hash);
}

// Holds every thread of a pool until it goes out of scope.
class PoolGate {
 public:
  PoolGate(boost::asio::thread_pool& pool, int threads) {
    const std::shared_future<void> opened = gate_.get_future().share();
    for (int i = 0; i < threads; ++i) {
      boost::asio::post(pool, [opened] { opened.wait(); });
    }
  }
  ~PoolGate() { open(); }
  void open() {
    if (!opened_) gate_.set_value();
    opened_ = true;
  }

 private:
  std::promise<void> gate_;
  bool opened_ = false;
};

// Another writer that comes while the pairing's save is under way, and mends the disk first.
boost::asio::awaitable<bool> mend_disk_and_save(base::ConfigStore& config) {
  auto guard = co_await config.write();
  fs::remove_all(base::config_file_path());
  co_return (co_await config.save(std::move(guard))).has_value();
}

TEST_F(HubPair, AFailedSaveIsUndoneBeforeAnotherWriterCanSaveTheHash) {
  const std::string token = pair();
  const auto hash_before = config_.read_blocking()->hub.token_hash;
  fs::remove(base::config_file_path());
  fs::create_directories(base::config_file_path() / "inside");

  PoolGate gate(pool_, 2);  // the pairing's save waits for the pool
  auto pairing = boost::asio::co_spawn(runtime_.executor(),
                                       dispatcher().handle(pair_request(kCode), connection_),
                                       boost::asio::use_future);
  // The pairing has changed the memory and waits for its save (or holds the lock for it).
  const auto until = std::chrono::steady_clock::now() + kHangLimit;
  auto saving = [&] {
    auto r = config_.try_read();
    return !r || (*r)->hub.token_hash != hash_before;
  };
  while (!saving() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  auto other = boost::asio::co_spawn(runtime_.executor(), mend_disk_and_save(config_),
                                     boost::asio::use_future);
  // The other writer queues: from now on nobody new gets in.
  while (config_.try_read() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  gate.open();

  ASSERT_EQ(pairing.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_EQ(error_code_of(pairing.get()), "INTERNAL");
  ASSERT_EQ(other.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_TRUE(other.get());
  auto loaded = base::load_hub_config();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->hub.token_hash, hash_before);  // what a restart reads
  EXPECT_TRUE(call(request_with_token("test.paired", token)).ok);
}

// Five wrong codes within a minute stop pairing for a while, for every connection.
TEST_F(HubPair, GuessingIsBrakedHubWide) {
  ConnectionScope other;
  hub::testing::LogCapture log("ws");
  for (int i = 0; i < 5; ++i) {
    if (i > 0) clock_.advance(10s);
    EXPECT_EQ(error_code_of(call(pair_request("999999"))), "INVALID_CODE");
  }
  const std::string after_five = log.text();
  EXPECT_NE(after_five.find("warning 配对失败次数过多，暂停配对 5 秒\n"), std::string::npos)
      << after_five;

  // During the back-off even the right code is refused like a wrong one, on any connection,
  // and nothing more is logged than the request line.
  clock_.advance(4s);
  const Response refused = call(pair_request(kCode), other);
  EXPECT_EQ(error_code_of(refused), "INVALID_CODE");
  EXPECT_EQ(message_of(refused), "配对码不正确，请查看托盘图标上的配对码");
  EXPECT_EQ(error_code_of(call(pair_request(kCode))), "INVALID_CODE");
  EXPECT_EQ(log.text(),
            after_five + "info WS 请求：action=hub.pair\ninfo WS 请求：action=hub.pair\n");
  EXPECT_FALSE(config_.read_blocking()->hub.token_hash);

  clock_.advance(1s);
  EXPECT_FALSE(pair().empty());
  // Success forgets the failures: four more wrong codes do not brake.
  for (int i = 0; i < 4; ++i) call(pair_request("999999"));
  EXPECT_FALSE(pair().empty());
}

// Guesses that arrive together queue for the configuration lock; the brake is asked again in
// turn, so no more codes are compared than the brake allows, the right one among them too.
TEST_F(HubPair, ConcurrentGuessesCompareNoMoreCodesThanTheBrakeAllows) {
  line_limits_.burst = 1000;  // every request line is logged: they tell when all have queued
  hub::testing::LogCapture log("ws");
  std::vector<std::future<Response>> replies;
  {
    auto guard = config_.write_blocking();  // all of them pass the first check and queue
    for (int i = 0; i < 300; ++i) {
      const std::string code = i == 20 ? std::string(kCode) : "999999";
      replies.push_back(boost::asio::co_spawn(runtime_.executor(),
                                              dispatcher().handle(pair_request(code), connection_),
                                              boost::asio::use_future));
    }
    ASSERT_TRUE(log.wait_for("info WS 请求：action=hub.pair", 300));
  }
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_EQ(error_code_of(reply.get()), "INVALID_CODE");
  }
  EXPECT_EQ(log.count("配对失败：配对码不正确"), 5u);
  EXPECT_FALSE(config_.read_blocking()->hub.token_hash);
  clock_.advance(5s);
  EXPECT_FALSE(pair().empty());
}

TEST_F(HubPair, ABrakedAttemptDoesNotWaitForTheConfigurationLock) {
  for (int i = 0; i < 5; ++i) call(pair_request("999999"));
  auto guard = config_.write_blocking();  // a UI command holds the lock
  auto reply = boost::asio::co_spawn(runtime_.executor(),
                                     dispatcher().handle(pair_request(kCode), connection_),
                                     boost::asio::use_future);
  ASSERT_EQ(reply.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_EQ(error_code_of(reply.get()), "INVALID_CODE");
}

}  // namespace
}  // namespace hub::ws::test
