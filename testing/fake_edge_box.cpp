/*
 * Answers POST /infer with a standing reply kept under a mutex, while scripted answers and the
 * request log live in the FakeCloud it wraps.
 */
#include "testing/fake_edge_box.hpp"

namespace hub::testing {

FakeEdgeBox::FakeEdgeBox() {
  http_.add_route([st = st_](const FakeRequest& r) -> std::optional<FakeReply> {
    // Returning nullopt declines the request, so other paths and methods never get the standing
    // reply.
    if (r.method != "POST" || r.path() != "/infer") return std::nullopt;
    const std::lock_guard lock(st->mu);
    return FakeReply{st->reply.status, st->reply.body, {{"Content-Type", st->reply.content_type}}};
  });
}

void FakeEdgeBox::set_reply(FakeEdgeReply reply) {
  const std::lock_guard lock(st_->mu);
  st_->reply = std::move(reply);
}

void FakeEdgeBox::script(FakeEdgeReply reply, int times) {
  http_.script(FakeAnswer{.method = "POST",
                          .target_prefix = "/infer",
                          .status = reply.status,
                          .body = std::move(reply.body),
                          .headers = {{"Content-Type", std::move(reply.content_type)}},
                          .delay = reply.delay,
                          .times = times});
}

std::vector<nlohmann::json> FakeEdgeBox::infer_bodies() const {
  std::vector<nlohmann::json> out;
  for (const auto& r : http_.requests()) {
    if (r.path() != "/infer") continue;
    auto parsed = nlohmann::json::parse(r.body, nullptr, false);
    // Text that fails to parse becomes a JSON string, so each /infer request keeps its place in
    // the list.
    out.push_back(parsed.is_discarded() ? nlohmann::json(r.body) : std::move(parsed));
  }
  return out;
}

}  // namespace hub::testing
