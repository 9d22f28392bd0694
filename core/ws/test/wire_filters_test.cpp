#include "core/ws/wire_filters.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hub::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A client frame header (masked) announcing `len` payload bytes, followed by `payload` bytes.
Bytes frame(std::uint64_t len, std::size_t payload) {
  Bytes b{0x81};
  if (len < 126) {
    b.push_back(static_cast<std::uint8_t>(0x80 | len));
  } else if (len <= 0xffff) {
    b.push_back(0x80 | 126);
    b.push_back(static_cast<std::uint8_t>(len >> 8));
    b.push_back(static_cast<std::uint8_t>(len));
  } else {
    b.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      b.push_back(static_cast<std::uint8_t>(len >> shift));
  }
  b.insert(b.end(), {1, 2, 3, 4});  // mask key
  b.insert(b.end(), payload, 0x55);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr std::uint64_t kCap = 32ull << 20;

TEST(FrameSizeGuard, PassesFramesUpToTheCapWhateverTheLengthEncoding) {
  FrameSizeGuard guard(kCap);
  const Bytes bytes = cat({frame(5, 5), frame(300, 300), frame(70000, 70000), frame(0, 0)});
  EXPECT_EQ(guard.scan(bytes), bytes.size());
  EXPECT_FALSE(guard.tripped());
  // A header alone announcing exactly the cap passes too.
  EXPECT_EQ(guard.scan(frame(kCap, 0)), frame(kCap, 0).size());
  EXPECT_FALSE(guard.tripped());
}

TEST(FrameSizeGuard, StopsAtTheHeaderOfAFrameOverTheCap) {
  struct Case {
    const char* name;
    Bytes before;
    std::uint64_t big;
  };
  const Case cases[] = {
      {"first in the chunk", {}, kCap + 1},
      {"after two small frames", cat({frame(3, 3), frame(200, 200)}), kCap + 1},
      {"64-bit length with the top bit set", frame(1, 1), 0x8000000000000000ull},
  };
  for (const Case& c : cases) {
    FrameSizeGuard guard(kCap);
    const Bytes bytes = cat({c.before, frame(c.big, 10)});
    EXPECT_EQ(guard.scan(bytes), c.before.size()) << c.name;
    EXPECT_TRUE(guard.tripped()) << c.name;
    EXPECT_EQ(guard.scan(frame(1, 1)), 0u) << c.name << ": stays tripped";
  }
}

TEST(FrameSizeGuard, FollowsFramesSplitAnywhereAcrossReads) {
  const Bytes bytes = cat({frame(70000, 70000), frame(2, 2), frame(kCap + 1, 0)});
  const std::size_t big_at = bytes.size() - frame(kCap + 1, 0).size();
  for (std::size_t chunk : {1u, 3u, 7u, 4096u}) {
    FrameSizeGuard guard(kCap);
    std::size_t passed = 0;
    for (std::size_t at = 0; at < bytes.size() && !guard.tripped(); at += chunk) {
      const std::size_t n = std::min(chunk, bytes.size() - at);
      const std::size_t ok = guard.scan({bytes.data() + at, n});
      passed += ok;
      if (ok < n) break;
    }
    EXPECT_TRUE(guard.tripped()) << chunk;
    // Bytes of the refused header that came in earlier reads are already through; none after.
    EXPECT_GE(passed, big_at) << chunk;
    EXPECT_LT(passed, big_at + 14) << chunk;
  }
}

TEST(ServerHeaderFilter, DropsServerLinesOfTheHeadOnly) {
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nserver: Boost.Beast/345\r\n"
      "Connection: upgrade\r\nSERVER: x\r\nSec-WebSocket-Accept: abc=\r\n\r\n";
  const std::string after = "Server: stays, this is past the head\r\n";
  const std::string expected =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
      "Sec-WebSocket-Accept: abc=\r\n\r\n" +
      after;
  for (std::size_t chunk : {1u, 5u, 1000u}) {
    ServerHeaderFilter filter;
    std::string out;
    const std::string in = head + after;
    for (std::size_t at = 0; at < in.size(); at += chunk) {
      filter.feed(std::string_view(in).substr(at, chunk), out);
    }
    EXPECT_EQ(out, expected) << chunk;
    EXPECT_TRUE(filter.head_done());
  }
}

TEST(ServerHeaderFilter, HoldsAPartialLineUntilItEnds) {
  ServerHeaderFilter filter;
  std::string out;
  filter.feed("HTTP/1.1 101 OK\r\nServ", out);
  EXPECT_EQ(out, "HTTP/1.1 101 OK\r\n");
  filter.feed("er: x\r\nA: b\r\n", out);
  EXPECT_EQ(out, "HTTP/1.1 101 OK\r\nA: b\r\n");
  EXPECT_FALSE(filter.head_done());
}

}  // namespace
}  // namespace hub::ws
