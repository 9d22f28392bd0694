/*
 * Reduces printer and scale lists to 64-bit fingerprints and derives schedules from plain
 * counters, keeping no state between calls. For a fingerprint the entries are put in device_id
 * order, their fields are written into one byte string, and that string is hashed. Changing the
 * field order, a width or a separator changes the result for an unchanged list.
 */
#include "core/cloud/session_plan.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace hub::cloud {

namespace {

// Needs b from 1 to 63, since shifting a 64-bit value by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ull;
  std::uint64_t v1 = 0x646f72616e646f6dull;
  std::uint64_t v2 = 0x6c7967656e657261ull;
  std::uint64_t v3 = 0x7465646279746573ull;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
  return m;
}

// 0xFF cannot occur in valid UTF-8, so the fields "ab","c" and "a","bc" give different bytes.
void put_text(std::string& out, std::string_view text) {
  out += text;
  out += '\xFF';
}

template <typename T>
void put_le(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out += static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
  }
}

template <typename Entry>
std::vector<const Entry*> by_device_id(std::span<const Entry> entries) {
  std::vector<const Entry*> order;
  order.reserve(entries.size());
  for (const Entry& e : entries) order.push_back(&e);
  // Reordering entries with different ids leaves the fingerprint alone; entries that share an id
  // keep their given order, so swapping those can change it.
  std::stable_sort(order.begin(), order.end(),
                   [](const Entry* a, const Entry* b) { return a->device_id < b->device_id; });
  return order;
}

}  // namespace

std::uint64_t siphash13_zero_keys(std::string_view bytes) {
  SipState s;  // keys of zero leave the initial constants as they are
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(p + i, 8));
  // The last word holds the 0 to 7 left-over bytes and, in its top byte, the length modulo 256. It
  // is added even when nothing is left over: 8 bytes of input give a second word of 8 << 56.
  s.compress(load_le(p + whole, n % 8) | (std::uint64_t{n & 0xFF} << 56));
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string printers_fingerprint_bytes(std::span<const base::PrinterEntry> printers) {
  std::string out;
  for (const base::PrinterEntry* p : by_device_id(printers)) {
    put_text(out, p->device_id);
    put_text(out, p->name);
    put_text(out, p->kind);
    put_text(out, p->connection);
    put_text(out, p->address);
    // The flag is written in both cases, so a missing model differs from an empty one.
    put_le<std::uint64_t>(out, p->model ? 1 : 0);
    if (p->model) put_text(out, *p->model);
    if (p->paper) {
      put_le(out, std::bit_cast<std::uint32_t>(p->paper->w_in));
      put_le(out, std::bit_cast<std::uint32_t>(p->paper->h_in));
    } else {
      put_le<std::uint32_t>(out, 0);
    }
  }
  return out;
}

std::string scales_fingerprint_bytes(std::span<const base::ScaleEntry> scales) {
  std::string out;
  for (const base::ScaleEntry* s : by_device_id(scales)) {
    put_text(out, s->device_id);
    put_text(out, s->name);
    put_text(out, s->family);
    put_text(out, s->protocol);
    put_text(out, s->port);
    put_le<std::uint32_t>(out, s->baud);
    put_le<std::uint8_t>(out, s->data_bits);
    put_text(out, s->parity);
    put_le<std::uint8_t>(out, s->stop_bits);
    put_le<std::uint8_t>(out, s->is_default ? 1 : 0);
  }
  return out;
}

std::uint64_t printers_fingerprint(std::span<const base::PrinterEntry> printers) {
  return siphash13_zero_keys(printers_fingerprint_bytes(printers));
}

std::uint64_t scales_fingerprint(std::span<const base::ScaleEntry> scales) {
  return siphash13_zero_keys(scales_fingerprint_bytes(scales));
}

HeartbeatPlan heartbeat_plan(std::uint64_t seq) { return {seq % 3 == 0, seq % 2 == 0}; }

// Tick 0 does everything, tick 10 the heartbeat and the configuration check, tick 100 all three
// again.
PollPassPlan poll_pass_plan(std::uint32_t tick) {
  return {tick % 10 == 0, tick % 100 == 0, tick % 10 == 0};
}

// Comparing with half the maximum before doubling avoids overflow. From 10 s the waits run 20, 40,
// 80, 160 and then 300, because 160 is already past 150.
std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds backoff) {
  const std::chrono::nanoseconds max = kBackoffMax;
  return backoff >= max / 2 ? max : backoff * 2;
}

}  // namespace hub::cloud
