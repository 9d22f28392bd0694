#pragma once
// The scale actions: the configured scales, one reading, and hub-wide weight streams.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>

#include "core/base/config.hpp"
#include "core/rt/broadcast.hpp"
#include "core/scale/scale_engine.hpp"
#include "core/ws/actions.hpp"

namespace hub::ws {

boost::asio::awaitable<Response> action_scale_list(const ActionContext& ctx);
boost::asio::awaitable<Response> action_scale_read(const ActionContext& ctx);
boost::asio::awaitable<Response> action_scale_stream_start(const ActionContext& ctx);
boost::asio::awaitable<Response> action_scale_stream_stop(const ActionContext& ctx);

// The limit of "scale.read": a non-negative integer timeout_ms clamped to 500..30000 ms, else
// 5000 ms.
std::chrono::milliseconds scale_read_limit(const Request& request);

// Registers a stream of the entry's scale (or counts one more start of it), opening the scale
// on the blocking pool; one forwarder per registered stream.
boost::asio::awaitable<std::expected<void, scale::ScaleReadError>> start_scale_stream(
    std::shared_ptr<HubState> state, base::ScaleEntry entry);

// Turns a scale's events into "scale.weight" and "device.status_changed" pushes until the
// scale's channel closes or the task is aborted.
boost::asio::awaitable<void> forward_scale_stream(std::string device_id,
                                                  rt::Receiver<scale::ScaleEvent> events,
                                                  rt::Sender<HubEvent> hub_events);

}  // namespace hub::ws
