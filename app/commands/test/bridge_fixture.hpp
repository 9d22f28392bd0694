#pragma once
// The bridge over a live configuration in a private home, with a sink that sees every reply.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/commands/ui_bridge.hpp"
#include "core/rt/runtime.hpp"
#include "testing/temp_env.hpp"

namespace hub::commands::test {

// A reply as the page reads it: the value, or the failure text.
using PageReply = std::expected<nlohmann::json, std::string>;

// The page's reading of the bridge's reply text (which must be valid JSON).
inline PageReply read_page_reply(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    ADD_FAILURE() << "the page cannot read: " << text;
    return std::unexpected("unreadable reply");
  }
  if (parsed.value("ok", false)) return parsed["value"];
  return std::unexpected(parsed.value("error", std::string()));
}

// Every reply goes through the text the page receives. Fails the test on a second reply to one
// call, and when a reply does not come.
class ReplySink {
 public:
  std::function<void(UiReply)> fn() {
    return [this](UiReply r) {
      std::lock_guard lock(mu_);
      texts_.push_back(page_reply_text(r));
      cv_.notify_all();
    };
  }
  // The one reply, after a short wait proving no second one follows.
  PageReply one() {
    auto text = one_text();
    if (!text) return std::unexpected("no reply");
    return read_page_reply(*text);
  }
  // The same as the page receives it.
  std::optional<std::string> one_text() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !texts_.empty(); })) {
      ADD_FAILURE() << "no reply";
      return std::nullopt;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return texts_.size() > 1; });
    EXPECT_EQ(texts_.size(), 1u) << "more than one reply";
    return texts_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return texts_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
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

  PageReply call(const std::string& command, const std::string& args_json = "{}") {
    return read_page_reply(call_text(command, args_json));
  }
  // The reply text exactly as the page receives it.
  std::string call_text(const std::string& command, const std::string& args_json = "{}") {
    ReplySink sink;
    route_ui_call(services, UiCall{command, ui_args_from_json(args_json), sink.fn()});
    return sink.one_text().value_or("");
  }
};

}  // namespace hub::commands::test
