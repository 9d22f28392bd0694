#pragma once
// The warehouse application's WES event ingest on a FakeCloud: POSTs to
// "/api/wms/wes/hub-device-events" get the scripted replies in turn, then an acknowledgement.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_cloud.hpp"

namespace hub::testing {

inline constexpr std::string_view kWesIngestPath = "/api/wms/wes/hub-device-events";
inline constexpr std::string_view kWesIngestAck = R"({"data":{"results":[{"ok":true}]}})";

class FakeWesIngest {
 public:
  explicit FakeWesIngest(FakeCloud& cloud) : st_(std::make_shared<State>()) {
    cloud.add_route([st = st_](const FakeRequest& r) -> std::optional<FakeReply> {
      if (r.path() != kWesIngestPath) return std::nullopt;
      const std::lock_guard lock(st->mu);
      st->seen.push_back(r);
      if (st->replies.empty()) {
        return FakeReply{200, std::string(kWesIngestAck), {{"Content-Type", "application/json"}}};
      }
      FakeReply reply = std::move(st->replies.front());
      st->replies.pop_front();
      return reply;
    });
  }

  // The next reply (a JSON Content-Type unless `headers` say otherwise).
  void reply(int status, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {
                 {"Content-Type", "application/json"}}) {
    const std::lock_guard lock(st_->mu);
    st_->replies.push_back(FakeReply{status, std::move(body), std::move(headers)});
  }

  std::vector<FakeRequest> posts() const {
    const std::lock_guard lock(st_->mu);
    return st_->seen;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::deque<FakeReply> replies;
    std::vector<FakeRequest> seen;
  };
  std::shared_ptr<State> st_;
};

}  // namespace hub::testing
