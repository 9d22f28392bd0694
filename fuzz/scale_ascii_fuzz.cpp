// find_line_frame and parse_ascii_frame: no crash, consumed within the buffer.
#include "core/scale/proto_ascii.hpp"
#include "fuzz/scale_frame_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return hub::scale::fuzz::run(hub::scale::find_line_frame, hub::scale::parse_ascii_frame, data,
                               size);
}
