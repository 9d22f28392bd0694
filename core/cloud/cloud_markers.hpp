#pragma once
// Log lines of the cloud link that other parts read back: the post-update self-check takes a
// recent one as a sign of a working link.
#include <string_view>

#include "core/cloud/ledger_texts.hpp"

namespace hub::cloud {

// Logged at info level once the Realtime subscription on print jobs is confirmed.
inline constexpr std::string_view kRealtimeSubscribed = "Realtime 订阅成功";
// What every completed ledger sync line holds.
inline constexpr std::string_view kLedgerSyncMarker = "台账同步完成";
static_assert(kLedgerSyncDonePrefix.starts_with(kLedgerSyncMarker));

}  // namespace hub::cloud
