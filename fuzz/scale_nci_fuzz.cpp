// find_etx_frame and parse_nci_frame: no crash, consumed within the buffer.
#include "core/scale/proto_nci.hpp"
#include "fuzz/scale_frame_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return hub::scale::fuzz::run(hub::scale::find_etx_frame, hub::scale::parse_nci_frame, data, size);
}
