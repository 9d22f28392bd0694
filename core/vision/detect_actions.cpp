/*
 * Answers the detection status request with a JSON snapshot of the shared runtime; the registered
 * handler and the coroutine it starts each hold the runtime by shared pointer, which keeps it
 * alive until the reply is built.
 */
#include "core/vision/detect_actions.hpp"

#include <string>
#include <utility>

#include "core/ws/envelope.hpp"

namespace hub::vision {
namespace {

boost::asio::awaitable<ws::Response> status_action(std::shared_ptr<DetectRuntime> runtime,
                                                   std::string id) {
  nlohmann::json data = co_await detect_status_json(*runtime);
  co_return ws::ws_reply_ok(id, std::move(data));
}

}  // namespace

void register_detect_actions(ws::ActionTable& table, std::shared_ptr<DetectRuntime> runtime) {
  table.add("vision_detect.status", ws::TokenRule::Paired,
            [runtime = std::move(runtime)](const ws::ActionContext& ctx) {
              return status_action(runtime, ctx.request.id);
            });
}

}  // namespace hub::vision
