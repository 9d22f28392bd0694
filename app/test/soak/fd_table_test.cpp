// The soak's descriptor table: what an extra descriptor is named, and which extra ones the
// check lets stay.
#include "app/test/soak/fd_table.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "testing/socket_util.hpp"

namespace hub::soak {
namespace {

// Port 0 lets the kernel choose, and the choice comes back through `port`. The checks are EXPECT
// because gtest's ASSERT macros can only be used in functions returning void.
int listening_socket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = hub::testing::loopback(0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

TEST(SoakFdTable, NamesWhatEachNewDescriptorPointsAt) {
  std::uint16_t cloud = 0, own = 0;
  const int cloud_listener = listening_socket(cloud);
  const int own_listener = listening_socket(own);
  const std::map<std::uint16_t, std::string> peers = {{cloud, "cloud"}, {own, "ws client"}};
  // Taken after both listeners are open, so they cancel out. The descriptor that lists
  // /proc/<pid>/fd shows up in both snapshots and cancels too.
  const FdTable before = fd_table(::getpid(), peers);

  const int to_cloud = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = hub::testing::loopback(cloud);
  // Succeeds without an accept, since the kernel completes the handshake from the listen backlog.
  // Hence no "tcp from cloud" is expected.
  ASSERT_EQ(::connect(to_cloud, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  a = hub::testing::loopback(own);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The accepted end is a descriptor of this same process, so one loopback connection yields two
  // entries: "tcp from ws client" here and "tcp to ws client" for `client`.
  const int from_client = ::accept4(own_listener, nullptr, nullptr, SOCK_CLOEXEC);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);

  std::vector<std::string> added = fds_added(before, fd_table(::getpid(), peers));
  std::vector<std::string> want = {"pipe", "pipe", "tcp from ws client", "tcp to cloud",
                                   "tcp to ws client"};
  std::ranges::sort(want);
  std::ranges::sort(added);
  EXPECT_EQ(added, want);

  for (int fd :
       {cloud_listener, own_listener, to_cloud, client, from_client, pipe_fds[0], pipe_fds[1]}) {
    ::close(fd);
  }
}

TEST(SoakFdTable, OnlyOneOfEachKeptDescriptorMayStay) {
  // `added` is the whole difference between two snapshots and `entry` the one being judged,
  // because the verdict depends on its companions.
  struct Case {
    std::vector<std::string> added;
    std::string entry;
    bool kept;
  };
  // Journals are counted by full path, so a.jsonl and b.jsonl may both stay, while cloud
  // connections share one allowance whatever their state. A printer connection or a pipe has none,
  // even when single.
  const Case cases[] = {
      {{"/d/wes-outbox.jsonl"}, "/d/wes-outbox.jsonl", true},
      {{"/d/a.jsonl", "/d/a.jsonl"}, "/d/a.jsonl", false},  // a journal opened twice leaks
      {{"/d/a.jsonl", "/d/b.jsonl"}, "/d/b.jsonl", true},
      {{"tcp to cloud"}, "tcp to cloud", true},
      {{"tcp to cloud", "tcp to cloud"}, "tcp to cloud", false},
      {{"tcp to cloud CLOSE_WAIT"}, "tcp to cloud CLOSE_WAIT", true},
      {{"tcp to cloud", "tcp to cloud CLOSE_WAIT"}, "tcp to cloud CLOSE_WAIT", false},
      {{"tcp to Label A"}, "tcp to Label A", false},
      {{"pipe"}, "pipe", false},
  };
  for (const Case& c : cases) {
    // The entry and the size of its list identify the failing row, as the loop has no other label.
    EXPECT_EQ(kept_by_design(c.added, c.entry), c.kept) << c.entry << " of " << c.added.size();
  }
}

}  // namespace
}  // namespace hub::soak
