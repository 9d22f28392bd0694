#include "core/ws/param_bounds.hpp"

#include <utility>

#include "core/base/text_bounds.hpp"

namespace hub::ws {
namespace {

boost::asio::awaitable<Response> answer(Response response) { co_return response; }

}  // namespace

std::optional<Response> refuse_long_params(const Request& request,
                                           const std::vector<TextBound>& bounds) {
  for (const TextBound& bound : bounds) {
    const std::optional<std::string_view> text = param_text(request, bound.key);
    if (!text) continue;
    if (auto refusal = base::text_too_long(bound.key, *text, bound.max_chars)) {
      return ws_reply_error(request.id, ErrorCode::BadRequest, std::move(*refusal));
    }
  }
  return std::nullopt;
}

ActionHandler with_text_bounds(std::vector<TextBound> bounds, ActionHandler handler) {
  return [bounds = std::move(bounds), handler = std::move(handler)](
             const ActionContext& ctx) -> boost::asio::awaitable<Response> {
    if (auto refused = refuse_long_params(ctx.request, bounds)) return answer(std::move(*refused));
    return handler(ctx);
  };
}

}  // namespace hub::ws
