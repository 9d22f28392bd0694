// find_toledo_frame and parse_toledo_frame: no crash, consumed within the buffer.
#include "core/scale/proto_toledo.hpp"
#include "fuzz/scale_frame_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return hub::scale::fuzz::run(hub::scale::find_toledo_frame, hub::scale::parse_toledo_frame, data,
                               size);
}
