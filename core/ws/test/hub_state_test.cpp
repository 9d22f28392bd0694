#include "core/ws/hub_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <thread>

#include "core/base/config_file.hpp"
#include "core/diag/diag_event.hpp"
#include "core/recording/cratescope_state.hpp"
#include "core/scale/scale_engine.hpp"
#include "core/vision/detect_runtime.hpp"
#include "core/ws/test/ws_test_support.hpp"
#include "testing/log_capture.hpp"

namespace hub::ws::test {
namespace {

namespace fs = std::filesystem;

Request request_with_params(const char* params_json) {
  Request r;
  r.id = "1";
  r.action = "a";
  if (params_json != nullptr) r.params = nlohmann::json::parse(params_json);
  return r;
}

using HubStateTest = HubFixture;

TEST_F(HubStateTest, BuiltWithItsNeighbours) {
  EXPECT_EQ(state_->ws_status(), WsStatus::Starting);
  EXPECT_TRUE(state_->bundle_requests.empty());
  EXPECT_TRUE(state_->scale_streams.empty());
  EXPECT_TRUE(state_->scales->sessions.empty());
  EXPECT_EQ(state_->detect->ingest, state_->ingest);
  const fs::path detect_dir = base::hub_data_dir() / "vision-detect";
  EXPECT_EQ(state_->detect->detect_dir, detect_dir);
  EXPECT_TRUE(fs::is_directory(detect_dir / "clips"));
  const auto status = runtime_.block_on(
      [](std::shared_ptr<recording::CratescopeState> c) -> boost::asio::awaitable<std::string> {
        co_return (co_await c->status.read())->detail;
      }(state_->cratescope));
  EXPECT_EQ(status, "打包录像未启用");
}

TEST_F(HubStateTest, EventsSentWhileNobodyListensAreLost) {
  EXPECT_FALSE(state_->events.send(HubEvent(DeviceStatusChanged{"s1", "ready"})));
  auto rx = state_->events.subscribe();
  EXPECT_TRUE(state_->events.send(HubEvent(DeviceStatusChanged{"s1", "error"})));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<DeviceStatusChanged>(got->payload()).state, "error");
  EXPECT_FALSE(rx.try_recv());
}

TEST(WsStatusText, AllValues) {
  const std::pair<WsStatus, std::string_view> cases[] = {
      {WsStatus::Starting, "starting"},
      {WsStatus::Running, "running"},
      {WsStatus::PortInUseOwn, "port_in_use_own"},
      {WsStatus::PortInUseOther, "port_in_use_other"},
      {WsStatus::Failed, "failed"},
  };
  for (auto [status, text] : cases) EXPECT_EQ(ws_status_text(status), text);
}

TEST_F(HubStateTest, StatusIsStoredOnce) {
  state_->set_ws_status(WsStatus::PortInUseOther);
  EXPECT_EQ(state_->ws_status(), WsStatus::PortInUseOther);
}

TEST_F(HubStateTest, StopScaleStreamCountsDownAndReleasesAtTheLast) {
  auto add = [&](std::string id, std::uint64_t starts) {
    state_->scale_streams[id] =
        ScaleStreamEntry{std::make_unique<scale::ScaleSubscription>(), starts, {}};
  };
  auto starts = [&](std::string_view id) -> std::optional<std::uint64_t> {
    auto it = state_->scale_streams.find(id);
    if (it == state_->scale_streams.end()) return std::nullopt;
    return it->second.starts;
  };
  stop_scale_stream(*state_, "s1");  // empty map
  add("s1", 2);
  add("s2", 1);
  add("s0", 0);  // never left behind by the starts, but must not wrap around

  stop_scale_stream(*state_, "S1");
  stop_scale_stream(*state_, "s1 ");
  stop_scale_stream(*state_, "");
  EXPECT_EQ(starts("s1"), 2u);

  stop_scale_stream(*state_, "s1");
  EXPECT_EQ(starts("s1"), 1u);
  EXPECT_NE(state_->scale_streams.at("s1").subscription, nullptr);
  stop_scale_stream(*state_, "s1");
  EXPECT_EQ(starts("s1"), std::nullopt);
  stop_scale_stream(*state_, "s1");
  EXPECT_EQ(starts("s2"), 1u);

  stop_scale_stream(*state_, "s0");
  EXPECT_EQ(starts("s0"), std::nullopt);
  EXPECT_EQ(state_->scale_streams.size(), 1u);
}

TEST(ParamDeviceId, OnlyATextMemberOfAnObject) {
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, ""},
      {R"(["s1"])", ""},
      {R"("s1")", ""},
      {R"({"device_id":7})", ""},
      {R"({"device_id":null})", ""},
      {R"({"Device_id":"s1"})", ""},
      {R"({"device_id":" s1 "})", " s1 "},
      {R"({"device_id":""})", ""},
  };
  for (const auto& [params, want] : cases) {
    EXPECT_EQ(param_device_id(request_with_params(params)), want) << (params ? params : "none");
  }
}

TEST(ResolveCameraId, RequestedThenStoredBothTrimmed) {
  struct Case {
    const char* params;
    std::optional<std::string> stored;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"camera_id":" cam-2\t"})", "cam-1", "cam-2"},
      {R"({"camera_id":"cam-2"})", std::nullopt, "cam-2"},
      {R"({"camera_id":"  "})", "cam-1", "cam-1"},
      {R"({"camera_id":7})", "cam-1", "cam-1"},
      {R"(["cam-2"])", "cam-1", "cam-1"},
      {nullptr, " cam-1 ", "cam-1"},
      {nullptr, "\u3000", std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
      {R"({"camera_id":""})", "", std::nullopt},
  };
  for (const Case& c : cases) {
    base::HubConfig config;
    config.cratescope.camera_id = c.stored;
    EXPECT_EQ(resolve_camera_id(config, request_with_params(c.params)), c.want)
        << (c.params ? c.params : "none") << " / " << c.stored.value_or("(none)");
  }
}

TEST(CheckCameraId, Table) {
  struct Case {
    std::optional<std::string> registered;
    std::string requested;
    CameraIdCheck want;
  };
  const Case cases[] = {
      {std::nullopt, "cam-1", CameraIdCheck::NoneRegistered},
      {"", "cam-1", CameraIdCheck::NoneRegistered},
      {" \t", "cam-1", CameraIdCheck::NoneRegistered},
      {"cam-1", "cam-1", CameraIdCheck::Match},
      {" cam-1 ", "cam-1", CameraIdCheck::Match},
      {"cam-1", "CAM-1", CameraIdCheck::Mismatch},
      {"cam-1", "cam-2", CameraIdCheck::Mismatch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_camera_id(c.registered, c.requested), c.want)
        << c.registered.value_or("(none)") << " / " << c.requested;
  }
  // What a stored id with blanks resolves to matches itself.
  base::HubConfig config;
  config.cratescope.camera_id = " cam-1 ";
  const auto resolved = resolve_camera_id(config, request_with_params(nullptr));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(check_camera_id(config.cratescope.camera_id, *resolved), CameraIdCheck::Match);
}

TEST(ScaleErrorReply, CodesAndTexts) {
  const Response failed = scale_error_reply("7", scale::ScaleReadError::failed("秤坏了"));
  const Response busy = scale_error_reply("7", scale::ScaleReadError::busy("占用"));
  const Response silent = scale_error_reply("7", scale::ScaleReadError::no_response());
  EXPECT_EQ(serialize_response(failed),
            R"({"id":"7","ok":false,"error":{"code":"INTERNAL","message":"秤坏了"}})");
  EXPECT_EQ(serialize_response(busy),
            R"({"id":"7","ok":false,"error":{"code":"SCALE_BUSY","message":"占用"}})");
  EXPECT_EQ(serialize_response(silent),
            R"({"id":"7","ok":false,"error":{"code":"SCALE_TIMEOUT","message":)"
            R"("电子秤没有回应：请确认秤已开机、线已插好，再重试"}})");
}

TEST(HostName, EnvironmentThenSystem) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof(buf) - 1), 0);
  const std::string system = buf[0] != '\0' ? std::string(buf) : "unknown";

  hub::testing::ScopedEnv env;
  env.set("COMPUTERNAME", "");
  env.set("HOSTNAME", "h");
  EXPECT_EQ(host_name(), "");  // set counts, even empty
  env.set("COMPUTERNAME", "pc\xff");
  EXPECT_EQ(host_name(), "h");  // not valid UTF-8: the next source
  env.unset("COMPUTERNAME");
  env.set("HOSTNAME", " 站 ");
  EXPECT_EQ(host_name(), " 站 ");
  env.unset("HOSTNAME");
  EXPECT_EQ(host_name(), system);
}

TEST_F(HubStateTest, BlockingFormsServePlainThreads) {
  std::thread ui([&] {
    write_hub_config_blocking(*state_)->hub.setup_done = true;
    EXPECT_TRUE(read_hub_config_blocking(*state_)->hub.setup_done);
  });
  ui.join();
  const bool seen =
      runtime_.block_on([](std::shared_ptr<HubState> s) -> boost::asio::awaitable<bool> {
        co_return (co_await read_hub_config(*s))->hub.setup_done;
      }(state_));
  EXPECT_TRUE(seen);

  // A reader on a plain thread waits for the writer that holds the lock.
  auto writer = write_hub_config_blocking(*state_);
  std::promise<bool> read_value;
  std::thread reader(
      [&] { read_value.set_value(read_hub_config_blocking(*state_)->hub.lan_mode); });
  writer->hub.lan_mode = true;
  { auto released = std::move(writer); }
  reader.join();
  EXPECT_TRUE(read_value.get_future().get());
}

TEST_F(HubStateTest, DiagEventsAreLoggedUntilTheQueueExists) {
  hub::testing::LogCapture log("diag");
  diag::DiagEvent e = diag::diag_event_error("ws_connection", "WS_ERROR", "连接\n断开");
  runtime_.block_on(diag::enqueue_diag_event(*state_, e));
  runtime_.block_on(
      diag::enqueue_diag_event(*state_, diag::diag_event_warning("x", std::nullopt, "m")));
  EXPECT_EQ(log.text(),
            "info 诊断事件（队列尚未启用）: step=ws_connection code=WS_ERROR message=连接\n断开\n"
            "info 诊断事件（队列尚未启用）: step=x code=- message=m\n");
}

}  // namespace
}  // namespace hub::ws::test
