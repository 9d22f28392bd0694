// The real window read through the accessibility bus, as a screen reader reads it: the pairing
// code is a status element named by its title and the grouped code.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/test/running_hub.hpp"
#include "testing/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using hub::app::test::RunningHub;

// Runs inside dbus-run-session: the AT-SPI bus, the hub, then the reader; the reader's answer
// goes to $3, and the hub ends with it.
constexpr const char* kSession = R"(/usr/libexec/at-spi-bus-launcher --launch-immediately &
"$1" &
hub=$!
/usr/bin/python3 "$2" "Pairing Code 123 456" 60 >"$3.part" 2>&1
echo "rc=$?" >>"$3.part"
mv "$3.part" "$3"
kill $hub
wait $hub
)";

TEST(HubA11yE2e, PairingCodeIsAStatusNamedByTitleAndCode) {
  for (const char* tool : {"/usr/libexec/at-spi-bus-launcher", "/usr/bin/dbus-run-session"}) {
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  auto xvfb = hub::testing::Xvfb::start();
  ASSERT_TRUE(xvfb) << xvfb.error();
  RunningHub hub;
  hub::base::HubConfig config;
  config.hub.pairing_code = "123456";
  hub.write_config(config);
  const auto script = hub.home.root() / "session.sh";
  const auto result = hub.home.root() / "a11y.txt";
  std::ofstream(script) << kSession;
  hub.program = "/usr/bin/dbus-run-session";
  hub.extra_args = {"--",           "/bin/sh",       script.string(),
                    HUB_EXECUTABLE, HUB_A11Y_READER, result.string()};
  hub.extra_env = {{"DISPLAY", xvfb->display()},
                   {"XDG_CONFIG_HOME", (hub.home.root() / "xdg").string()}};
  ASSERT_TRUE(hub.start());
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (!std::filesystem::exists(result) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(std::filesystem::exists(result)) << "the reader gave no answer";
  std::ifstream in(result);
  const std::string seen((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(seen.find("FOUND"), std::string::npos) << seen;
  EXPECT_NE(seen.find("rc=0"), std::string::npos) << seen;
}

}  // namespace
