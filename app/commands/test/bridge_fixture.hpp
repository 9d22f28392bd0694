#pragma once
// The bridge over a live configuration in a private home, with a sink that sees every reply.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/commands/ui_bridge.hpp"
#include "core/rt/runtime.hpp"
#include "testing/temp_env.hpp"

namespace hub::commands::test {

// Fails the test on a second reply to one call, and when a reply does not come.
class ReplySink {
 public:
  std::function<void(UiReply)> fn() {
    return [this](UiReply r) {
      std::lock_guard lock(mu_);
      replies_.push_back(std::move(r));
      cv_.notify_all();
    };
  }
  // The one reply, after a short wait proving no second one follows.
  UiReply one() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !replies_.empty(); })) {
      ADD_FAILURE() << "no reply";
      return std::unexpected("no reply");
    }
    cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return replies_.size() > 1; });
    EXPECT_EQ(replies_.size(), 1u) << "more than one reply";
    return replies_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return replies_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<UiReply> replies_;
};

struct BridgeFixture : ::testing::Test {
  hub::testing::TempHome home;
  rt::Runtime runtime{1, 2};
  base::ConfigStore config{base::HubConfig{}, runtime.blocking_pool()};
  ws::WsStatus status = ws::WsStatus::Starting;
  std::vector<diag::DiagBundleRequest> bundles;
  std::vector<std::string> panics;
  UiServices services{
      .config = config,
      .ws_status = [this] { return status; },
      .bundle_requests = [this] { return bundles; },
      .async_executor = runtime.executor(),
      .blocking_pool = runtime.blocking_pool(),
      .report_panic =
          [this](std::string_view what, std::string_view where) {
            panics.push_back(std::string(where) + ": " + std::string(what));
          },
      // Never the desktop's file manager from a test.
      .folder_opener = "true",
  };

  UiReply call(const std::string& command, const std::string& args_json = "{}") {
    ReplySink sink;
    route_ui_call(services, UiCall{command, ui_args_from_json(args_json), sink.fn()});
    return sink.one();
  }
};

}  // namespace hub::commands::test
