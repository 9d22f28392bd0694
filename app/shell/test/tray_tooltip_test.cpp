/*
 * Follows the tray title as the recorded update state changes, using a fake tray that keeps each
 * title it is given. The state goes through the real load and save functions inside a TempHome.
 * The tray handed over is shared by the whole process, so each test ends by handing over null.
 */
#include "app/shell/tray_tooltip.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"

namespace hub::shell {
namespace {

struct FakeTray : TrayTitle {
  std::vector<std::string> titles;
  bool fail = false;
  std::expected<void, std::string> set_title(std::string_view title) override {
    // A failing call records no title.
    if (fail) return std::unexpected(std::string("no tray host"));
    titles.emplace_back(title);
    return {};
  }
};

void record_available(std::optional<std::string> version) {
  update::UpdateState s = update::load_update_state();
  s.available_version = std::move(version);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(update::save_update_state(s));
}

TEST(TrayTooltip, NamesTheRecordedReleaseAndFollowsItsClearing) {
  testing::TempHome home;
  refresh_tray_update_tooltip();  // before the shell handed over a tray: nothing happens

  auto tray = std::make_shared<FakeTray>();
  // Handing over the tray sets a title at once, which is the first of the three expected below.
  set_tray_update_tooltip(tray);
  record_available("0.1.15");
  refresh_tray_update_tooltip();
  record_available(std::nullopt);
  refresh_tray_update_tooltip();
  EXPECT_EQ(tray->titles,
            (std::vector<std::string>{"Kelvra Lumarok", "Kelvra Lumarok（有新版本 0.1.15 可用）",
                                      "Kelvra Lumarok"}));
  set_tray_update_tooltip(nullptr);
}

TEST(TrayTooltip, AFailureIsOnlyLogged) {
  testing::TempHome home;
  testing::LogCapture logs("ternvale_lumarok");
  auto tray = std::make_shared<FakeTray>();
  // Set before the handover, so both the first title and the refresh fail, each with its own log
  // text.
  tray->fail = true;
  set_tray_update_tooltip(tray);
  refresh_tray_update_tooltip();
  EXPECT_NE(logs.text().find("设置托盘提示失败（不影响更新功能）: no tray host"),
            std::string::npos);
  EXPECT_NE(logs.text().find("刷新托盘提示失败（不影响更新功能）: no tray host"),
            std::string::npos);
  set_tray_update_tooltip(nullptr);
}

}  // namespace
}  // namespace hub::shell
