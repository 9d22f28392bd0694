// find_cas_frame and parse_cas_frame: no crash, consumed within the buffer.
#include "core/scale/proto_cas.hpp"
#include "fuzz/scale_frame_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return hub::scale::fuzz::run(hub::scale::find_cas_frame, hub::scale::parse_cas_frame, data, size);
}
