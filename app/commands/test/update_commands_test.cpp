#include <fstream>

#include "app/commands/test/bridge_fixture.hpp"
#include "core/base/config_file.hpp"
#include "core/rt/clock.hpp"

namespace hub::commands::test {
namespace {

using namespace std::chrono_literals;

struct MarkAppReady : BridgeFixture {
  rt::ManualClock clock;
};

TEST_F(MarkAppReady, WithoutTheServiceTheCommandIsOff) {
  EXPECT_EQ(call("cmd_mark_app_ready"), std::unexpected(pending_text("cmd_mark_app_ready")));
}

TEST_F(MarkAppReady, ConfirmsThePendingVersionOnceTheServiceIsOldEnough) {
  std::filesystem::create_directories(base::config_file_path().parent_path());
  std::ofstream(base::config_file_path()) << "[hub]\n";
  update::UpdateState state;
  state.pending_version = "0.1.14";
  ASSERT_TRUE(update::save_update_state(state));
  update::UpdaterDeps deps;
  deps.clock = &clock;
  deps.running_version = "0.1.14";
  services.updater = std::make_shared<update::UpdaterService>(std::move(deps));
  services.updater_health.try_config = [this]() -> std::optional<base::HubConfig> {
    auto guard = config.try_read();
    if (!guard) return std::nullopt;
    return **guard;
  };
  services.updater_health.ws_running = [] { return true; };

  clock.advance(10s);
  EXPECT_EQ(call("cmd_mark_app_ready"), nlohmann::json());
  EXPECT_TRUE(services.updater->ui_ready);
  EXPECT_EQ(update::load_update_state().pending_version, "0.1.14");

  clock.advance(35s);
  EXPECT_EQ(call("cmd_mark_app_ready"), nlohmann::json());
  EXPECT_EQ(update::load_update_state().pending_version, std::nullopt);
  EXPECT_TRUE(services.updater->health_done);
}

}  // namespace
}  // namespace hub::commands::test
