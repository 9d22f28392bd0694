// Every record the strict JSON reader accepts must write and read back to the same record and
// the same text; a refused text gives a positioned error that never repeats the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/json_record.hpp"
#include "core/diag/diag_record.hpp"
#include "core/vision/outbox_record.hpp"
#include "core/wes/wes_record.hpp"

namespace {

constexpr std::string_view kMarker = "PLANTED-SECRET-5d1f";

template <typename T, typename Read, typename Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first) {
    if (first.error().what.empty() || first.error().pos.line == 0) std::abort();
    if (first.error().text().find(kMarker) != std::string::npos) std::abort();
    return;
  }
  const std::string written = write(*first);
  auto second = read(written);
  if (!second || !(*second == *first) || write(*second) != written) std::abort();
}

template <typename T, typename Read>
void record_round_trip(std::string_view text, Read read) {
  round_trip<T>(text, read, [](const T& r) { return hub::base::to_json_text(r); });
}

std::string write_list(const std::vector<std::string>& list) {
  std::string out;
  hub::base::JsonArrayWriter a(out);
  a.begin();
  for (const std::string& s : list) hub::base::write_json_string(a.item(), s);
  a.end();
  return out;
}

void read_all(std::string_view text) {
  round_trip<hub::vision::OutboxEntry>(text, hub::vision::deserialize_outbox_entry,
                                       hub::vision::serialize_outbox_entry);
  round_trip<std::vector<std::string>>(text, hub::vision::deserialize_string_list, write_list);
  record_round_trip<hub::diag::StoredDiagEvent>(text, hub::diag::deserialize_stored_diag_event);
  record_round_trip<hub::diag::DiagStateFile>(text, hub::diag::deserialize_diag_state_file);
  record_round_trip<hub::wes::StoredWesEvent>(text, hub::wes::deserialize_stored_wes_event);
  record_round_trip<hub::wes::WesOutboxState>(text, hub::wes::deserialize_wes_outbox_state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  read_all(text);
  // The same input behind a planted credential-like value: no error may quote it.
  read_all(std::string(R"({"message":")") + std::string(kMarker) + R"(",)" + std::string(text));
  return 0;
}
