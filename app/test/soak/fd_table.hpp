#pragma once
// What a process's descriptors point at, so that a fault's extra descriptor can be named
// rather than counted: a path, "pipe", "eventfd", or a TCP connection by its far port.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace hub::soak {

// The text of a /proc file; empty when it cannot be read (its process may end at any moment,
// and a read that fails then must not throw as a stream's would).
std::string proc_text(const std::filesystem::path& file);

// One entry a descriptor; connections to a port of `peers` carry its name
// ("tcp to cloud", "tcp to cloud CLOSE_WAIT"), others the port ("tcp to :9100"); those taken
// on a listening port of `peers` are "tcp from <name>".
using FdTable = std::multiset<std::string>;
FdTable fd_table(int pid, const std::map<std::uint16_t, std::string>& peers);

// The entries of `after` that `before` lacks, one for each extra descriptor.
std::vector<std::string> fds_added(const FdTable& before, const FdTable& after);

// An extra descriptor the hub keeps by design: a queue journal, held open from its first use
// so its inode cannot pass to another file while its stamps are compared (one per journal),
// or the connection the cloud clients keep pooled (one, live or closed by the cloud).
bool kept_by_design(const std::vector<std::string>& added, const std::string& entry);

}  // namespace hub::soak
