/*
 * Turns a process's open descriptors into a multiset of names, so that two snapshots can be
 * subtracted. A snapshot first maps socket inodes to connection names from the kernel's TCP
 * tables, then resolves each link under /proc/<pid>/fd and joins the two by inode. The tables are
 * read before the links, so a connection opened in between is named plain "socket". The difference
 * of two snapshots is the list that the final check needs whole, because it judges an entry by how
 * many like it were added.
 */
#include "app/test/soak/fd_table.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "core/platform/fs.hpp"

namespace hub::soak {

namespace fs = std::filesystem;

namespace {

// inode -> entry, from /proc/<pid>/net/tcp and tcp6 (the process's network namespace).
std::map<std::string, std::string> tcp_sockets(int pid,
                                               const std::map<std::uint16_t, std::string>& peers) {
  // The kernel's hexadecimal state codes. Established (01) adds nothing, so a live connection is
  // just "tcp to cloud"; a code not listed is appended as it stands.
  static const std::map<std::string, std::string> kStates = {
      {"01", ""},           {"02", " SYN_SENT"}, {"04", " FIN_WAIT1"},  {"05", " FIN_WAIT2"},
      {"06", " TIME_WAIT"}, {"07", " CLOSE"},    {"08", " CLOSE_WAIT"}, {"09", " LAST_ACK"},
      {"0A", " LISTEN"},    {"0B", " CLOSING"}};
  std::map<std::string, std::string> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream in(proc_text(fmt::format("/proc/{}/net/{}", pid, table)));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The queue pair and the timer pair are each one colon-joined field, which makes the inode
      // the tenth.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // Ports are hexadecimal after the colon: "0100007F:1F90" gives 8080.
      const auto port_of = [](const std::string& address) {
        return static_cast<std::uint16_t>(
            std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
      };
      // Skips short lines before port_of, whose stoul throws on text that is not a number.
      if (inode.empty() || remote.find(':') == std::string::npos) continue;
      const auto s = kStates.find(state);
      const std::string suffix = s == kStates.end() ? " " + state : s->second;
      if (state == "0A") {
        out[inode] = fmt::format("tcp listening on :{}", port_of(local));
        continue;
      }
      // A connection to one of the process's own listening ports is named by that port.
      const auto own = peers.find(port_of(local));
      // The local port is tried first: on loopback both ends may be in the table, and only the
      // accepted end has the listening port as its local one.
      if (own != peers.end()) {
        out[inode] = "tcp from " + own->second + suffix;
        continue;
      }
      const std::uint16_t far = port_of(remote);
      const auto peer = peers.find(far);
      out[inode] =
          (peer != peers.end() ? "tcp to " + peer->second : fmt::format("tcp to :{}", far)) +
          suffix;
    }
  }
  return out;
}

std::string entry_of(const std::string& target, const std::map<std::string, std::string>& tcp) {
  if (target.starts_with("socket:[")) {
    // "socket:[12345]" has 14 characters: 8 before the inode and one after leave 5.
    const std::string inode = target.substr(8, target.size() - 9);
    const auto it = tcp.find(inode);
    return it != tcp.end() ? it->second : "socket";
  }
  // The inode is dropped, or a pipe opened anew would never match one from an earlier snapshot.
  if (target.starts_with("pipe:")) return "pipe";
  if (target.starts_with("anon_inode:")) {
    std::string kind = target.substr(11);
    std::erase_if(kind, [](char c) { return c == '[' || c == ']'; });
    return kind;
  }
  if (target.starts_with("/dev/pts/")) return "/dev/pts";
  // libfaketime's shared memory and semaphore, named by the process id.
  if (target.starts_with("/dev/shm/") && target.find("faketime") != std::string::npos) {
    return "libfaketime";
  }
  return target;
}

}  // namespace

std::string proc_text(const fs::path& file) {
  return platform::read_file(file).value_or(std::string());
}

FdTable fd_table(int pid, const std::map<std::uint16_t, std::string>& peers) {
  const auto tcp = tcp_sockets(pid, peers);
  FdTable table;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != fs::end(it); it.increment(ec)) {
    // A descriptor closed since it was listed is left out rather than ending the scan.
    std::error_code gone;
    const fs::path target = fs::read_symlink(it->path(), gone);
    if (!gone) table.insert(entry_of(target.string(), tcp));
  }
  return table;
}

std::vector<std::string> fds_added(const FdTable& before, const FdTable& after) {
  std::vector<std::string> added;
  // Needs both sides sorted, which a multiset is, and respects repeats: {pipe} against {eventfd,
  // pipe, pipe} leaves one eventfd and one pipe.
  std::ranges::set_difference(after, before, std::back_inserter(added));
  return added;
}

bool kept_by_design(const std::vector<std::string>& added, const std::string& entry) {
  if (entry.ends_with(".jsonl")) return std::ranges::count(added, entry) == 1;
  // The pooled connection may have been closed by the cloud (CLOSE_WAIT) while idle: the
  // client finds that out, and closes it, on its next request.
  if (entry.starts_with("tcp to cloud")) {
    // Counted by prefix so that a live and a half-closed connection add up to two, and then
    // neither may stay.
    return std::ranges::count_if(
               added, [](const std::string& e) { return e.starts_with("tcp to cloud"); }) == 1;
  }
  return false;
}

}  // namespace hub::soak
