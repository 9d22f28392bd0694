// The listener over real loopback sockets: binding, the probe of a port's holder, and running
// out of descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/log.hpp"
#include "core/ws/test/net_support.hpp"

namespace hub::ws::test {
namespace {

using hub::testing::SimpleWsClient;
using hub::testing::WsOpcode;

constexpr std::string_view kInfo = R"({"id":"i1","action":"hub.info"})";

TEST(WsStatusText, AllValues) {
  // The port-in-use texts also end up in the log line that PortHeld checks, after `ws_status=`, so
  // renaming one changes the log as well.
  const std::pair<WsStatus, std::string_view> cases[] = {
      {WsStatus::Starting, "starting"},
      {WsStatus::Running, "running"},
      {WsStatus::PortInUseOwn, "port_in_use_own"},
      {WsStatus::PortInUseOther, "port_in_use_other"},
      {WsStatus::Failed, "failed"},
  };
  for (auto [status, text] : cases) EXPECT_EQ(ws_status_text(status), text);
}

using Listener = LoopbackFixture;

TEST_F(Listener, StatusStartsAsStartingAndKeepsWhatIsSet) {
  EXPECT_EQ(server()->status(), WsStatus::Starting);
  server()->set_status(WsStatus::PortInUseOther);
  EXPECT_EQ(server()->status(), WsStatus::PortInUseOther);
}

TEST_F(Listener, ListensOnLoopbackAndServes) {
  const std::uint16_t port = start();
  ASSERT_NE(port, 0);
  EXPECT_EQ(server()->status(), WsStatus::Running);
  EXPECT_EQ(ws_log_.count(fmt::format("info WebSocket 服务已监听 127.0.0.1:{}", port)), 1u);
  auto client = SimpleWsClient::connect(port);
  ASSERT_TRUE(client) << client.error();
  const auto answer = client->request("i1", kInfo);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_NE(answer->find(R"("ok":true)"), std::string::npos);
  // A wait of zero only looks: an empty result means that the service is still running, a value is
  // the error it ended with.
  EXPECT_FALSE(service_end(0ms).has_value());
}

TEST_F(Listener, LanModeListensOnEveryInterface) {
  const std::uint16_t port = start(true);
  ASSERT_NE(port, 0);
  // The address in the log line is what tells this bind from the loopback one; the connection
  // below is made by port alone and would succeed with either.
  EXPECT_EQ(ws_log_.count(fmt::format("info WebSocket 服务已监听 0.0.0.0:{}", port)), 1u);
  auto client = SimpleWsClient::connect(port);
  EXPECT_TRUE(client) << client.error();
}

TEST_F(Listener, TakesTheDebugSwitchFromTheConfiguration) {
  // The switch is global to the process, so it is put back at the end for the tests that follow.
  // Both values are tried because one of them may be what the switch held already, and that round
  // alone would prove nothing.
  const bool before = hub::log::debug_logging();
  for (const bool on : {false, true}) {
    config_.write_blocking()->hub.debug_logging = on;
    // The switch is set before the bind; a held port makes the service return right after.
    FakeHolder holder(tcp_holder("", true));
    WsServiceOptions options;
    options.port = holder.port();
    // Returns only because the port is held; on a free port the service would keep running and
    // this call would not come back.
    runtime_.block_on(run_ws_service(server(), false, options));
    EXPECT_EQ(hub::log::debug_logging(), on);
  }
  hub::log::set_debug_logging(before);
}

// Runs a first server on a runtime of its own, lets one connection end there, then starts the
// fixture's server on the same port. Leaving the inner block destroys the first runtime and with
// it the listener, so what remains on the port is the closed connection in TIME_WAIT.
TEST_F(Listener, ARestartBindsWhileConnectionsOfTheLastRunLinger) {
  std::uint16_t port = 0;
  {
    auto last_server =
        std::make_shared<WsServer>(Dispatcher(hub_table(), config_), config_, events_, diag_);
    rt::Runtime last_run(1, pool_);
    std::promise<std::uint16_t> listening;
    WsServiceOptions options;
    options.port = 0;
    options.on_listening = [&](boost::asio::ip::tcp::endpoint local) {
      listening.set_value(local.port());
    };
    boost::asio::co_spawn(last_run.executor(), run_ws_service(last_server, false, options),
                          boost::asio::detached);
    auto bound = listening.get_future();
    // The wait is bounded because on_listening is not called when the bind fails; a plain get()
    // would then hang the test.
    ASSERT_EQ(bound.wait_for(kHangLimit), std::future_status::ready);
    port = bound.get();
    auto client = SimpleWsClient::connect(port);
    ASSERT_TRUE(client) << client.error();
    const auto answer = client->request("i1", kInfo);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_NE(answer->find(R"("ok":true)"), std::string::npos);
    // After a Close the server shuts the socket first, so its end stays in TIME_WAIT.
    ASSERT_TRUE(client->close());
  }
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor plain(io);
    // Opened and bound by hand to leave SO_REUSEADDR off: the acceptor constructor that takes an
    // endpoint turns it on by default. This bind has to fail, or no connection lingers and the
    // restart below would prove nothing. The block closes the socket before the service tries the
    // port.
    plain.open(boost::asio::ip::tcp::v4());
    boost::system::error_code ec;
    plain.bind({boost::asio::ip::address_v4::loopback(), port}, ec);
    ASSERT_EQ(ec, boost::system::errc::address_in_use) << "no connection lingers: " << ec.message();
  }
  WsServiceOptions options;
  options.port = port;
  EXPECT_EQ(start(false, options), port);
  EXPECT_EQ(server()->status(), WsStatus::Running);
}

// One io thread, so that a system call filter set on it covers the whole service.
class OnOneThread : public LoopbackFixture {
 protected:
  OnOneThread() : LoopbackFixture(1) {}

  // Runs `f` on the io thread.
  template <typename F>
  auto on_io_thread(F f) {
    // The callable is passed as a parameter, so the coroutine frame keeps its own copy instead of
    // referring to a closure. block_on waits for the result, which makes it fine for `f` to
    // capture the caller's locals by reference.
    return runtime_.block_on(
        [](F fn) -> boost::asio::awaitable<decltype(fn())> { co_return fn(); }(f));
  }

  // Starts the service with a short pause after failed accepts; 0 when it did not listen.
  std::uint16_t start_pausing_briefly() {
    WsServiceOptions options;
    options.accept_pause = 10ms;
    return start(false, options);
  }

  // The client's upgrade is answered, and the service runs on.
  void expect_served(RawClient& client) {
    // The close frame goes out together with the upgrade request, so the server ends the
    // connection after its answer and read_to_end can return.
    ASSERT_TRUE(client.send(std::string(kUpgradeRequest) + std::string(kClientClose)));
    const auto answer = client.read_to_end();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 101 ")) << *answer;
    EXPECT_EQ(server()->status(), WsStatus::Running);
    EXPECT_FALSE(service_end(0ms).has_value());
  }
};

TEST_F(OnOneThread, AnotherBindErrorFailsWithoutAProbe) {
  // The filter has to be in place before start(), since the bind runs on this same thread. A
  // seccomp filter cannot be taken off again; it goes away with the thread when the fixture's
  // runtime ends.
  if (!on_io_thread([] { return refuse_syscall_on_this_thread(SYS_bind, EACCES); })) {
    GTEST_SKIP() << "no seccomp here";
  }
  EXPECT_EQ(start(), 0);
  const auto end = service_end();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, std::errc::permission_denied);
  EXPECT_EQ(server()->status(), WsStatus::Failed);
  EXPECT_EQ(ws_log_.count(fmt::format("error WebSocket 绑定失败: {}", end->message())), 1u)
      << ::testing::PrintToString(ws_log_.lines());
  // This wording belongs to the report about a port's holder, so its absence shows that a refused
  // bind did not take that path.
  EXPECT_EQ(ws_log_.count("已被占用"), 0u);
}

TEST_F(OnOneThread, AcceptWaitsOutADescriptorShortage) {
  auto shortage = on_io_thread([] { return std::make_shared<AcceptShortage>(); });
  if (!shortage->ok()) GTEST_SKIP() << "no seccomp listener here";
  const std::uint16_t port = start_pausing_briefly();
  ASSERT_NE(port, 0);
  // Connects although accept is failing: the kernel completes the handshake and queues the
  // connection until it is accepted. The same client is then served once the shortage ends.
  RawClient client(port);
  ASSERT_TRUE(ws_log_.wait_for("warning WebSocket 接受连接暂时失败，稍后重试: "));
  shortage->end();

  expect_served(client);
  // The service retries every 10 ms, so a warning for each failed try would fill the log.
  EXPECT_EQ(ws_log_.count("warning WebSocket 接受连接暂时失败"), 1u) << "once per shortage";
}

struct AcceptError {
  // Also becomes the end of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  int error;
  bool ends;  // the listener itself is broken
  friend void PrintTo(const AcceptError& c, std::ostream* os) { *os << c.name; }
};

class AcceptErrors : public OnOneThread, public ::testing::WithParamInterface<AcceptError> {};

// One failed accept: errors of the pending connection and shortages are waited out, and the
// next client is served; anything else ends the service, whose status then says so.
TEST_P(AcceptErrors, OnlyTheListenersOwnFaultsEndTheService) {
  const AcceptError& c = GetParam();
  auto failing = on_io_thread([&] { return std::make_shared<AcceptShortage>(c.error, 1); });
  if (!failing->ok()) GTEST_SKIP() << "no seccomp listener here";
  const std::uint16_t port = start_pausing_briefly();
  ASSERT_NE(port, 0);
  if (c.ends) {
    // The broken listener may end before anyone comes (a first accept tried at once), so this
    // connection may be refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket knock(io);
    boost::system::error_code refused;
    knock.connect({boost::asio::ip::address_v4::loopback(), port}, refused);
    const auto end = service_end();
    ASSERT_TRUE(end.has_value());
    // Compares the raw errno, so the service must hand on the listener's own error and not a
    // general one.
    EXPECT_EQ(end->value(), c.error);
    EXPECT_EQ(server()->status(), WsStatus::Failed);
    return;
  }
  RawClient client(port);
  expect_served(client);
}

// Only EINVAL and EBADF speak of the listening socket itself, and trying again cannot mend that.
// The others come from the network, from a connection that died in the queue or from a lack of
// resources, and a later accept can succeed.
INSTANTIATE_TEST_SUITE_P(
    Linux, AcceptErrors,
    ::testing::Values(
        AcceptError{"ENETDOWN", ENETDOWN, false}, AcceptError{"EPROTO", EPROTO, false},
        AcceptError{"ENOPROTOOPT", ENOPROTOOPT, false}, AcceptError{"EHOSTDOWN", EHOSTDOWN, false},
        AcceptError{"ENONET", ENONET, false}, AcceptError{"EHOSTUNREACH", EHOSTUNREACH, false},
        AcceptError{"EOPNOTSUPP", EOPNOTSUPP, false},
        AcceptError{"ENETUNREACH", ENETUNREACH, false},
        AcceptError{"ECONNABORTED", ECONNABORTED, false}, AcceptError{"ENOBUFS", ENOBUFS, false},
        AcceptError{"ENOMEM", ENOMEM, false}, AcceptError{"EMFILE", EMFILE, false},
        AcceptError{"EINVAL", EINVAL, true}, AcceptError{"EBADF", EBADF, true}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(Listener, AnEndedServiceSaysSoAndAnEscapedExceptionIsLogged) {
  server()->set_status(WsStatus::Running);
  ws_service_ended(*server(), std::make_exception_ptr(std::runtime_error("内存不足")), {});
  EXPECT_EQ(server()->status(), WsStatus::Failed);
  EXPECT_EQ(ws_log_.count("error WebSocket 服务异常退出: 内存不足"), 1u) << ws_log_.text();

  // A port held by another program stays the reason shown.
  server()->set_status(WsStatus::PortInUseOther);
  // The same call turned Running into Failed above. Here the more telling status has to survive,
  // though the end is still logged.
  ws_service_ended(*server(), nullptr, std::make_error_code(std::errc::address_in_use));
  EXPECT_EQ(server()->status(), WsStatus::PortInUseOther);
  EXPECT_EQ(ws_log_.count("error WebSocket 服务退出: "), 1u) << ws_log_.text();
}

TEST(OpenFilesLimit, IsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Lowers only the soft limit, because an unprivileged process cannot raise a hard limit again.
  // With a hard limit of 4096 the soft one drops to 256 and must come back as 4096; the min keeps
  // the value valid where the hard limit is below 256.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(raise_open_files_limit(), saved.rlim_max);
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  setrlimit(RLIMIT_NOFILE, &saved);
}

// --- the port's holder ------------------------------------------------------------------------

constexpr std::string_view kReasonOwn =
    "另一个 Lumarok 正在运行（可能是开机自启的那个，或旧版本没退干净）";
constexpr std::string_view kReasonOther = "被其他程序占用";

std::string text(std::string_view t) { return server_frame(WsOpcode::Text, t); }
constexpr std::string_view kOwnReply =
    R"({"id":"port-probe","ok":true,"data":{"app":"ternvale-lumarok","version":"0.1.14","platform":"windows"}})";

struct Holder {
  const char* name;
  HolderScript script;
  bool own;
  friend void PrintTo(const Holder& c, std::ostream* os) { *os << c.name; }
};

class PortHeld : public LoopbackFixture, public ::testing::WithParamInterface<Holder> {};

TEST_P(PortHeld, TheProbeTellsWhoHoldsIt) {
  const Holder& c = GetParam();
  FakeHolder holder(c.script);
  WsServiceOptions options;
  options.port = holder.port();
  // The silent holders are given up on only when a limit runs out, so short limits keep those
  // cases quick.
  options.probe_connect_limit = 300ms;
  options.probe_reply_limit = 300ms;
  EXPECT_EQ(start(false, options), 0);
  const auto end = service_end();
  ASSERT_TRUE(end.has_value());
  // The service ends with the bind's error whoever holds the port; the probe's verdict shows only
  // in the status and the log.
  EXPECT_EQ(*end, std::errc::address_in_use) << end->message();

  const WsStatus status = c.own ? WsStatus::PortInUseOwn : WsStatus::PortInUseOther;
  EXPECT_EQ(server()->status(), status);
  EXPECT_EQ(ws_log_.count(fmt::format(
                "error WebSocket 端口 {} 已被占用（{}），本实例打印服务未启动，ws_status={}",
                holder.port(), c.own ? kReasonOwn : kReasonOther, ws_status_text(status))),
            1u)
      << ::testing::PrintToString(ws_log_.lines());
  if (c.script.websocket) {
    // Compared as text, so the order of the members counts too.
    EXPECT_EQ(holder.received(), R"({"action":"hub.info","id":"port-probe"})");
  }
}

// A holder counts as this program when its first frame is a text whose `ok` is the boolean true
// and whose data has either the known `app` or both `version` and `platform` as strings. So
// another app name passes if the other two are there, while a version of 1 without quotes fails. A
// ping or binary frame ahead of a perfect reply already settles it as a stranger.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortHeld,
    ::testing::Values(
        Holder{"this_hub", websocket_holder({text(kOwnReply)}), true},
        Holder{"version_and_platform_other_app",
               websocket_holder(
                   {text(R"({"ok":true,"data":{"app":"x","version":"1","platform":"p"}})")}),
               true},
        Holder{"version_and_platform_no_app",
               websocket_holder({text(R"({"ok":true,"data":{"version":"1","platform":"p"}})")}),
               true},
        Holder{"app_only",
               websocket_holder({text(R"({"ok":true,"data":{"app":"ternvale-lumarok"}})")}), true},
        Holder{"ok_false",
               websocket_holder({text(R"({"ok":false,"data":{"app":"ternvale-lumarok"}})")}),
               false},
        Holder{"ok_as_text",
               websocket_holder({text(R"({"ok":"true","data":{"app":"ternvale-lumarok"}})")}),
               false},
        Holder{"no_data", websocket_holder({text(R"({"ok":true})")}), false},
        Holder{"version_not_text",
               websocket_holder({text(R"({"ok":true,"data":{"version":1,"platform":"p"}})")}),
               false},
        Holder{"not_json", websocket_holder({text("hello")}), false},
        Holder{"binary_first",
               websocket_holder({server_frame(WsOpcode::Binary, kOwnReply), text(kOwnReply)}),
               false},
        Holder{"ping_first", websocket_holder({server_frame(WsOpcode::Ping, ""), text(kOwnReply)}),
               false},
        Holder{"silent_websocket", websocket_holder({}), false},
        Holder{"http_server", tcp_holder("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), false},
        Holder{"silent_tcp", tcp_holder(), false},
        Holder{"closes_at_once", tcp_holder("", true), false}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(Probe, NobodyListeningIsAStranger) {
  rt::Runtime runtime(1, 1);
  std::uint16_t port = 0;
  {
    // Borrows a port that was just free: the holder takes it, one connection lets the holder
    // finish, and the end of the block releases it. The number must be copied out first, as the
    // probe runs after the holder is gone.
    FakeHolder gone(tcp_holder("", true));
    port = gone.port();
    RawClient(port).close();  // lets the holder finish
  }
  EXPECT_FALSE(runtime.block_on(probe_port_owner(port)));
}

}  // namespace
}  // namespace hub::ws::test
