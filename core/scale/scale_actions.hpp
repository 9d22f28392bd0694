#pragma once
// The scale actions of the WebSocket endpoint: the configured scales, one reading, and the
// hub-wide weight streams, which a connection gives back when it ends.
#include <chrono>
#include <string_view>

#include "core/scale/scale_engine.hpp"
#include "core/scale/scale_service.hpp"
#include "core/ws/action_table.hpp"
#include "core/ws/envelope.hpp"
#include "core/ws/request.hpp"

namespace hub::scale {

// Adds "scale.list", "scale.read", "scale.stream.start" and "scale.stream.stop" (all paired);
// `service` must outlive the table and every connection.
void register_scale_actions(ws::ActionTable& table, ScaleService& service);

// The limit of "scale.read": a non-negative integer timeout_ms clamped to 500..30000 ms, else
// 5000 ms.
std::chrono::milliseconds scale_read_limit(const ws::Request& request);

// The error reply of a failed scale read or stream start: Failed is INTERNAL, Busy SCALE_BUSY,
// NoResponse SCALE_TIMEOUT, each with the error's display text.
[[nodiscard]] ws::Response scale_error_reply(std::string_view id, const ScaleReadError& error);

}  // namespace hub::scale
