#pragma once
// SipHash with a chosen number of compression and finalisation rounds, fed in pieces.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hub::vision {

class SipHasher {
 public:
  SipHasher(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1);

  void write(std::string_view bytes);
  void write_u8(std::uint8_t v);
  void write_u32_le(std::uint32_t v);
  void write_u64_le(std::uint64_t v);
  // The hash of everything written so far; the hasher stays usable.
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  int c_, d_;
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
};

// SipHash-1-3 with both keys zero.
inline SipHasher siphash13() { return SipHasher(1, 3, 0, 0); }

}  // namespace hub::vision
