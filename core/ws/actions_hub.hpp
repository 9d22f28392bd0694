#pragma once
// The two actions that need no token: what this program is ("hub.info"), and pairing
// ("hub.pair").
#include <string_view>

#include "core/base/config_store.hpp"
#include "core/ws/action_table.hpp"
#include "core/ws/pair_throttle.hpp"

namespace hub::ws {

inline constexpr std::string_view kAppId = "ternvale-lumarok";

// What "hub.info" and "hub.pair" use; each must outlive the table.
struct HubActionDeps {
  base::ConfigStore& config;
  // Counts guesses per origin over all connections: a page opening many counts as one.
  PairThrottle& pair_throttle;
  std::string_view version;
  // lan_mode: guesses are counted per peer address too (other machines share no origin).
  bool throttle_per_address = false;
};

void register_hub_actions(ActionTable& table, HubActionDeps deps);

}  // namespace hub::ws
