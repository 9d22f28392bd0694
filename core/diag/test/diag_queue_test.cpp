#include "core/diag/diag_queue.hpp"

#include <gtest/gtest.h>

#include "core/rt/runtime.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"

namespace hub::diag {
namespace {

TEST(DiagQueue, StartsWithoutBundleRequests) {
  hub::testing::TempDir home;
  EXPECT_TRUE(DiagQueue(home.path()).bundle_requests().empty());
}

TEST(DiagQueue, EventsAreLoggedUntilTheQueueExists) {
  hub::testing::TempDir home;
  DiagQueue queue(home.path());
  rt::Runtime runtime(1, 1);
  hub::testing::LogCapture log("diag");
  runtime.block_on(
      queue.enqueue(base::diag_event_error("ws_connection", "WS_ERROR", "连接\n断开")));
  runtime.block_on(queue.enqueue(base::diag_event_warning("x", std::nullopt, "m")));
  EXPECT_EQ(log.text(),
            "info 诊断事件（队列尚未启用）: step=ws_connection code=WS_ERROR message=连接\n断开\n"
            "info 诊断事件（队列尚未启用）: step=x code=- message=m\n");
}

}  // namespace
}  // namespace hub::diag
