#pragma once
// diag-state.json in the hub home directory: the queue's sequence counter and the per-day
// outcome counters of the print paths. Reading never fails; writes report a text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/diag/diag_record.hpp"

namespace hub::diag {

inline constexpr std::string_view kDiagStateFileName = "diag-state.json";

// The state in `home`; a missing, unreadable or corrupt file gives the default state.
DiagStateFile load_diag_state(const std::filesystem::path& home);

// Writes the state whole (indented, two spaces), creating `home` when needed; the file holds
// either the old or the new content.
std::expected<void, std::string> save_diag_state(const std::filesystem::path& home,
                                                 const DiagStateFile& state);

// Loads, changes and saves the state as one cycle that no other cycle of this process
// overlaps, so concurrent writers never lose each other's changes.
std::expected<void, std::string> update_diag_state(
    const std::filesystem::path& home, const std::function<void(DiagStateFile&)>& change);

// Today's local date, "YYYY-MM-DD".
std::string local_date_today();

// Adds the counts to the row of that date and device key, appending the row when it is new.
std::expected<void, std::string> bump_daily_counts(const std::filesystem::path& home,
                                                   std::string_view date,
                                                   std::string_view device_key, std::uint64_t ok,
                                                   std::uint64_t failed);

}  // namespace hub::diag
