#pragma once
// Length bounds on the text params of an action, checked before its handler runs: what a peer
// sends is stored in config.toml or written to hub.log only within them.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/ws/action_table.hpp"

namespace hub::ws {

struct TextBound {
  std::string_view key;  // params.<key>; a member that is not a text is not looked at
  std::size_t max_chars;
};

// BAD_REQUEST naming the first param over its bound; none when all fit.
std::optional<Response> refuse_long_params(const Request& request,
                                           const std::vector<TextBound>& bounds);

// `handler` behind refuse_long_params.
ActionHandler with_text_bounds(std::vector<TextBound> bounds, ActionHandler handler);

}  // namespace hub::ws
