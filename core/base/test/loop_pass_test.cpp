// One pass of a background loop: what escapes is logged and queued, cancellation is not eaten.
#include "core/base/loop_pass.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/rt/clock.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "testing/diag_sink_fake.hpp"
#include "testing/log_capture.hpp"
#include "testing/wait_until.hpp"

namespace hub::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> returns() { co_return; }
asio::awaitable<void> throws_runtime() {
  throw std::runtime_error("row is not an object");
  co_return;
}
asio::awaitable<void> reads_wrong_shape() {
  const nlohmann::json row = nlohmann::json::array({nullptr});
  (void)row.value("opened_at", nlohmann::json());  // type_error: a real reader's fault
  co_return;
}
asio::awaitable<void> throws_other() {
  throw 7;
  co_return;
}
asio::awaitable<void> aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
  co_return;
}

TEST(LoopPass, AFailedPassIsLoggedOnceAndQueued) {
  struct Case {
    const char* name;
    asio::awaitable<void> (*pass)();
    const char* cause;
  };
  const Case cases[] = {
      {"runtime_error", throws_runtime, "row is not an object"},
      {"json type_error", reads_wrong_shape,
       "[json.exception.type_error.306] cannot use value() with array"},
      {"not a std::exception", throws_other, "unknown exception"},
  };
  rt::Runtime runtime{1, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log{"loops"};
    testing::RecordingDiagSink diag;
    const bool ok = runtime.block_on(run_loop_pass({"loops", "step_x", &diag}, c.pass()));
    EXPECT_FALSE(ok);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "error step_x: 本轮异常结束，下轮继续：" + std::string(c.cause))
        << log.text();
    ASSERT_EQ(diag.events().size(), 1u);
    EXPECT_EQ(diag.events()[0].step, "step_x");
    EXPECT_EQ(diag.events()[0].level, "error");
    EXPECT_EQ(diag.events()[0].error_code, std::string(kLoopPassFailedCode));
  }
}

TEST(LoopPass, APassThatEndsNormallyLeavesNoTrace) {
  rt::Runtime runtime{1, 1};
  testing::LogCapture log{"loops"};
  testing::RecordingDiagSink diag;
  EXPECT_TRUE(runtime.block_on(run_loop_pass({"loops", "step_x", &diag}, returns())));
  EXPECT_FALSE(runtime.block_on(run_loop_pass({"loops", "step_x"}, throws_runtime())));
  EXPECT_EQ(log.count("step_x"), 1u);
  EXPECT_TRUE(diag.events().empty());  // the second pass had no sink
}

TEST(LoopPass, CancellationStillEndsTheLoop) {
  rt::Runtime runtime{1, 1};
  testing::LogCapture log{"loops"};
  EXPECT_THROW(runtime.block_on(run_loop_pass({"loops", "step_x"}, aborted())),
               boost::system::system_error);

  // A loop stopped while its pass sleeps ends, and is not reported as failed.
  rt::ManualClock clock;
  auto loop = [](rt::Clock& c) -> asio::awaitable<void> {
    for (;;) {
      (void)co_await run_loop_pass({"loops", "step_x"}, c.sleep(1h));
      co_await c.sleep(1s);
    }
  };
  rt::Task task = rt::spawn(runtime.executor(), loop(clock));
  clock.wait_for_sleepers(1);
  task.abort();
  EXPECT_TRUE(testing::wait_until([&] { return task.is_finished(); }));
  EXPECT_EQ(runtime.block_on(task.join()), rt::TaskEnd::Aborted);
  EXPECT_EQ(log.count("step_x"), 0u) << log.text();
}

}  // namespace
}  // namespace hub::base
