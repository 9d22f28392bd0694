#pragma once
// Starting a program that outlives the hub: its own session, stdio on /dev/null, no inherited
// descriptors, default signal handling, and no parent that reaps or kills it (rt::Process kills
// its child when dropped, which is wrong for a program meant to restart the hub).
#include <expected>
#include <string>
#include <vector>

namespace hub::rt {

// argv[0] is the program's path (no PATH search, no shell). Returns once the program has
// been executed, or why it could not be.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

}  // namespace hub::rt
