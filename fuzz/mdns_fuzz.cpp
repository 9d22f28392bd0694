// parse_dns_message on hostile packets: no crash, no hang; what it accepts keeps the name
// bounds, and its questions encode and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "core/print/dns_message.hpp"

namespace dns = hub::print::dns;

namespace {

void check_name(const dns::Name& n) {
  std::size_t wire = 1;
  for (const auto& label : n.labels) {
    if (label.empty() || label.size() > dns::kMaxLabel) std::abort();
    wire += 1 + label.size();
  }
  if (wire > dns::kMaxNameWire) std::abort();
}

void check_records(const std::vector<dns::Record>& records) {
  for (const dns::Record& r : records) {
    check_name(r.name);
    if (const auto* ptr = std::get_if<dns::Name>(&r.data)) check_name(*ptr);
    if (const auto* srv = std::get_if<dns::SrvData>(&r.data)) check_name(srv->target);
    if (const auto* txt = std::get_if<dns::TxtData>(&r.data)) (void)dns::txt_properties(*txt);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto m = dns::parse_dns_message(std::span<const std::uint8_t>(data, size));
  if (!m) return 0;
  const std::size_t records = m->answers.size() + m->authorities.size() + m->additionals.size();
  if (12 + m->questions.size() * 5 + records * 11 > size) std::abort();
  for (const auto& q : m->questions) check_name(q.name);
  check_records(m->answers);
  check_records(m->authorities);
  check_records(m->additionals);
  const auto again = dns::encode_dns_query(m->id, m->questions);
  if (!again) std::abort();
  const auto back = dns::parse_dns_message(*again);
  if (!back || back->questions.size() != m->questions.size()) std::abort();
  for (std::size_t i = 0; i < m->questions.size(); ++i) {
    const auto& a = m->questions[i];
    const auto& b = back->questions[i];
    if (a.name != b.name || a.type != b.type || a.qclass != b.qclass) std::abort();
  }
  return 0;
}
