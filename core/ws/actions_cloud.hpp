#pragma once
// The two actions that let a paired application configure the hub: the cloud binding and the
// registration of a printer by device id.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/ws/actions.hpp"

namespace hub::ws {

// Binds the hub to a cloud project and saves it: {"enabled": true}, plus
// "diag_api_base_rejected": true when a given api_base was refused (and not stored).
boost::asio::awaitable<Response> action_hub_cloud_bind(const ActionContext& ctx);

// Adds the printer, or replaces the one with the same device id, and saves: {"ok": true}.
boost::asio::awaitable<Response> action_device_register(const ActionContext& ctx);

// The address without its query and fragment, as log lines may show it.
std::string address_for_log(std::string_view address);

}  // namespace hub::ws
