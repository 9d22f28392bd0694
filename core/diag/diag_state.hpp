#pragma once
// The daily outcome counters of the print paths in diag-state.json. Writes report a text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/diag/diag_files.hpp"

namespace hub::diag {

// Loads, changes and saves the state as one cycle under lock_diag_files(), so concurrent
// writers of either file never lose each other's changes.
std::expected<void, std::string> update_diag_state(
    const std::filesystem::path& home, const std::function<void(DiagStateFile&)>& change);

// Today's local date, "YYYY-MM-DD".
std::string local_date_today();

// Adds the counts to the row of that date and device key, appending the row when it is new.
std::expected<void, std::string> bump_daily_counts(const std::filesystem::path& home,
                                                   std::string_view date,
                                                   std::string_view device_key, std::uint64_t ok,
                                                   std::uint64_t failed);

// bump_daily_counts for today in `home`; a failure is only logged as a warning.
void count_daily_outcome(const std::filesystem::path& home, std::string_view device_key,
                         std::uint64_t ok, std::uint64_t failed);

}  // namespace hub::diag
