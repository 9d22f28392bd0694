#pragma once
// Log lines of the cloud link that other parts read back: the post-update self-check takes a
// recent one as a sign of a working link. Writer and reader use these same texts, and the
// reader takes a line only when its message starts as written here.
#include <array>
#include <string_view>

#include "core/cloud/ledger_texts.hpp"

namespace hub::cloud {

// Logged at info level, as the whole message, once the Realtime subscription on print jobs is
// confirmed.
inline constexpr std::string_view kRealtimeSubscribed = "Realtime 订阅成功";

// The fmt patterns of the lines that show the link at work.
inline constexpr std::array<std::string_view, 2> kCloudActivityLines = {kRealtimeSubscribed,
                                                                        kLedgerSyncDone};

}  // namespace hub::cloud
