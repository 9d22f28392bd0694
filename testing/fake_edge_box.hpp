#pragma once
// An edge inference box on plain HTTP of 127.0.0.1: POST /infer gets the box's standing reply
// (200 with a JSON verdict unless set otherwise); scripted answers with their own status, body
// and delay go first, one request each. Every request is logged, whatever its path.
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fake_cloud.hpp"

namespace hub::testing {

struct FakeEdgeReply {
  int status = 200;
  std::string body = R"({"passed":true})";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the reply head
};

class FakeEdgeBox {
 public:
  FakeEdgeBox();

  // "http://127.0.0.1:{port}", the endpoint to configure.
  std::string endpoint() const { return http_.base_url(); }
  FakeCloud& http() { return http_; }

  // The reply of every /infer request that no scripted answer takes.
  void set_reply(FakeEdgeReply reply);
  // Answers the next `times` /infer requests (0: all of them) in place of the standing reply.
  void script(FakeEdgeReply reply, int times = 1);

  std::vector<FakeRequest> requests() const { return http_.requests(); }
  // The bodies of the /infer requests, parsed; a body that is not JSON is kept as a string.
  std::vector<nlohmann::json> infer_bodies() const;

 private:
  struct State {
    mutable std::mutex mu;
    FakeEdgeReply reply;
  };
  FakeCloud http_{FakeCloudOptions{.plain_http = true}};
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace hub::testing
