#pragma once
// Binding the hub to a cloud project from a paired application ("hub.cloud_bind").
#include <string>
#include <string_view>

#include "core/base/config_store.hpp"
#include "core/ws/action_table.hpp"

namespace hub::cloud {

// Registers "hub.cloud_bind": binds the hub to a cloud project and saves it, replying
// {"enabled": true}, plus "diag_api_base_rejected": true when a given api_base was refused.
void register_cloud_actions(ws::ActionTable& table, base::ConfigStore& config);

// The address without its query and fragment, as log lines may show it.
std::string address_for_log(std::string_view address);

}  // namespace hub::cloud
