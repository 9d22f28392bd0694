// The pairing brake counts each client on its own: guesses of one page back off that page, not
// the application the operator pairs from elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/ws/test/net_support.hpp"

namespace hub::ws::test {
namespace {

using hub::testing::SimpleWsClient;
using nlohmann::json;

constexpr std::string_view kHostile = "https://ads.example";
constexpr std::string_view kApp = "https://wms.example";

ConnectionScope scope_of(std::optional<std::string> origin, std::string address = "127.0.0.1") {
  return ConnectionScope(ConnectionPeer{std::move(origin), std::move(address)});
}

class PairPerClient : public WsFixture {
 protected:
  // Five wrong codes from `scope`: its back-off starts.
  void guess_five(ConnectionScope& scope, const Dispatcher& d) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(error_code_of(runtime_.block_on(d.handle(pair_request("999999"), scope))),
                "INVALID_CODE");
    }
  }
  bool pairs(ConnectionScope& scope, const Dispatcher& d) {
    return runtime_.block_on(d.handle(pair_request(kCode), scope)).ok;
  }
};

TEST_F(PairPerClient, ABackOffHoldsOnlyTheClientThatGuessed) {
  struct Case {
    const char* name;
    bool per_address;  // lan_mode
    std::optional<std::string> origin;
    std::string address;
    bool pairs;
  };
  const Case cases[] = {
      {"same origin", false, std::string(kHostile), "127.0.0.1", false},
      {"same origin, other address, loopback only", false, std::string(kHostile), "10.0.0.7",
       false},
      {"same origin, other address, lan_mode", true, std::string(kHostile), "10.0.0.7", true},
      {"same origin and address, lan_mode", true, std::string(kHostile), "127.0.0.1", false},
      {"other origin", false, std::string(kApp), "127.0.0.1", true},
      {"no origin", false, std::nullopt, "127.0.0.1", true},
      {"empty origin", false, std::string(), "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    PairThrottle throttle(clock_);
    ActionTable t;
    register_hub_actions(t, HubActionDeps{config_, throttle, kVersion, c.per_address});
    const Dispatcher d(std::move(t), config_);
    ConnectionScope guesser = scope_of(std::string(kHostile));
    guess_five(guesser, d);
    ConnectionScope other = scope_of(c.origin, c.address);
    EXPECT_EQ(pairs(other, d), c.pairs) << c.name;
    // The right code of another client leaves the guesser's back-off as it was.
    EXPECT_FALSE(pairs(guesser, d)) << c.name;
  }
}

TEST_F(PairPerClient, TheGuessersOwnBackOffStillRunsAndEnds) {
  ConnectionScope guesser = scope_of(std::string(kHostile));
  ConnectionScope again = scope_of(std::string(kHostile));  // a new connection of the same page
  guess_five(guesser, dispatcher());
  EXPECT_FALSE(pairs(again, dispatcher()));
  clock_.advance(5s);
  EXPECT_TRUE(pairs(again, dispatcher()));
}

TEST(PairClientKey, BoundsWhatThePeerSent) {
  const std::string huge(1 << 20, 'a');
  EXPECT_LE(pair_client_key(huge, "127.0.0.1", true).size(), 600u);
  EXPECT_NE(pair_client_key(std::nullopt, "", false), pair_client_key(std::string(), "", false));
  EXPECT_NE(pair_client_key("x", "10.0.0.1", true), pair_client_key("x", "10.0.0.2", true));
  EXPECT_EQ(pair_client_key("x", "10.0.0.1", false), pair_client_key("x", "10.0.0.2", false));
}

// Over real sockets: one page guesses without pause on one connection while the operator pairs
// from the application's own origin, on a new connection each time.
class PairUnderGuessing : public LoopbackFixture {};

TEST_F(PairUnderGuessing, TheOperatorPairsAtTheFirstTry) {
  const std::uint16_t port = start();
  ASSERT_NE(port, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> guesses{0};
  std::atomic<bool> guesser_done{false};
  std::thread guesser([&] {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = true; }
    } done{guesser_done};
    auto client = SimpleWsClient::connect(port, kHangLimit, kHostile);
    ASSERT_TRUE(client) << client.error();
    const auto until = std::chrono::steady_clock::now() + kHangLimit;
    while (!stop && guesses < 100000 && std::chrono::steady_clock::now() < until) {
      auto r = client->request("g", R"({"id":"g","action":"hub.pair","params":{"code":"999999"}})");
      ASSERT_TRUE(r) << r.error();
      ++guesses;
    }
  });
  while (guesses < 20 && !guesser_done)
    std::this_thread::yield();  // the guesser is backed off by now

  int paired_first_try = 0;
  constexpr int kRounds = 15;
  for (int i = 0; i < kRounds; ++i) {
    auto app = SimpleWsClient::connect(port, kHangLimit, kApp);
    ASSERT_TRUE(app) << app.error();
    auto r = app->request("p", pair_request(kCode));
    ASSERT_TRUE(r) << r.error();
    if (json::parse(*r).at("ok") == true) ++paired_first_try;
  }
  stop = true;
  guesser.join();
  EXPECT_EQ(paired_first_try, kRounds) << "while " << guesses << " guesses were sent";
  RecordProperty("paired_first_try", paired_first_try);
  RecordProperty("guesses", guesses.load());
}

}  // namespace
}  // namespace hub::ws::test
