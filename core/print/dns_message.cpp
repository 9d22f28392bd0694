#include "core/print/dns_message.hpp"

#include <limits>
#include <utility>

namespace hub::print::dns {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMinQuestion = 5;  // root name, type, class
constexpr std::size_t kMinRecord = 11;   // root name, type, class, ttl, rdlength

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> packet) : p_(packet) {}

  std::size_t size() const { return p_.size(); }

  std::optional<std::uint16_t> u16(std::size_t& at) const {
    if (at > p_.size() || p_.size() - at < 2) return std::nullopt;
    const auto v = static_cast<std::uint16_t>((p_[at] << 8) | p_[at + 1]);
    at += 2;
    return v;
  }

  std::optional<std::uint32_t> u32(std::size_t& at) const {
    const auto hi = u16(at);
    if (!hi) return std::nullopt;
    const auto lo = u16(at);
    if (!lo) return std::nullopt;
    return (std::uint32_t{*hi} << 16) | *lo;
  }

  // The name at `at`; `at` moves past its bytes in place. Every pointer must lead before the
  // run of labels it ends, so each jump goes strictly backwards and no loop is possible.
  std::optional<Name> name(std::size_t& at) const {
    Name out;
    std::size_t pos = at;
    std::size_t run_start = at;
    std::optional<std::size_t> end;
    std::size_t wire = 0;
    for (;;) {
      if (pos >= p_.size()) return std::nullopt;
      const std::uint8_t b = p_[pos];
      if (b == 0) {
        if (wire + 1 > kMaxNameWire) return std::nullopt;
        if (!end) end = pos + 1;
        break;
      }
      if ((b & 0xC0) == 0xC0) {
        if (pos + 1 >= p_.size()) return std::nullopt;
        const std::size_t target = (std::size_t{b & 0x3Fu} << 8) | p_[pos + 1];
        if (target >= run_start) return std::nullopt;
        if (!end) end = pos + 2;
        run_start = target;
        pos = target;
        continue;
      }
      if ((b & 0xC0) != 0) return std::nullopt;  // reserved label types
      const std::size_t len = b;
      if (len > kMaxLabel || p_.size() - pos - 1 < len) return std::nullopt;
      wire += 1 + len;
      if (wire + 1 > kMaxNameWire) return std::nullopt;
      out.labels.emplace_back(reinterpret_cast<const char*>(p_.data() + pos + 1), len);
      pos += 1 + len;
    }
    at = *end;
    return out;
  }

  std::optional<Question> question(std::size_t& at) const {
    Question q;
    auto n = name(at);
    if (!n) return std::nullopt;
    q.name = std::move(*n);
    const auto type = u16(at);
    const auto qclass = u16(at);
    if (!type || !qclass) return std::nullopt;
    q.type = *type;
    q.qclass = *qclass;
    return q;
  }

  std::optional<Record> record(std::size_t& at) const {
    Record r;
    auto n = name(at);
    if (!n) return std::nullopt;
    r.name = std::move(*n);
    const auto type = u16(at);
    const auto rclass = u16(at);
    const auto ttl = u32(at);
    const auto rdlength = u16(at);
    if (!type || !rclass || !ttl || !rdlength) return std::nullopt;
    if (p_.size() - at < *rdlength) return std::nullopt;
    r.type = *type;
    r.rclass = *rclass;
    r.ttl = *ttl;
    const std::size_t rd = at;
    const std::size_t rd_end = at + *rdlength;
    at = rd_end;
    switch (r.type) {
      case kTypePtr: {
        std::size_t pos = rd;
        auto target = name(pos);
        if (!target || pos > rd_end) return std::nullopt;
        r.data = std::move(*target);
        break;
      }
      case kTypeSrv: {
        std::size_t pos = rd;
        SrvData srv;
        const auto priority = u16(pos);
        const auto weight = u16(pos);
        const auto port = u16(pos);
        if (!priority || !weight || !port || pos > rd_end) return std::nullopt;
        auto target = name(pos);
        if (!target || pos > rd_end) return std::nullopt;
        srv.priority = *priority;
        srv.weight = *weight;
        srv.port = *port;
        srv.target = std::move(*target);
        r.data = std::move(srv);
        break;
      }
      case kTypeTxt: {
        TxtData txt;
        std::size_t pos = rd;
        while (pos < rd_end) {
          const std::size_t len = p_[pos];
          if (rd_end - pos - 1 < len) return std::nullopt;
          txt.strings.emplace_back(reinterpret_cast<const char*>(p_.data() + pos + 1), len);
          pos += 1 + len;
        }
        r.data = std::move(txt);
        break;
      }
      case kTypeA: {
        if (*rdlength != 4) return std::nullopt;
        Ipv4Bytes a{};
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = p_[rd + i];
        r.data = a;
        break;
      }
      case kTypeAaaa: {
        if (*rdlength != 16) return std::nullopt;
        Ipv6Bytes a{};
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = p_[rd + i];
        r.data = a;
        break;
      }
      default:
        break;
    }
    return r;
  }

 private:
  std::span<const std::uint8_t> p_;
};

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

bool put_name(std::vector<std::uint8_t>& out, const Name& name) {
  std::size_t wire = 1;
  for (const std::string& label : name.labels) {
    if (label.empty() || label.size() > kMaxLabel) return false;
    wire += 1 + label.size();
    if (wire > kMaxNameWire) return false;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return true;
}

}  // namespace

std::string Name::text() const {
  if (labels.empty()) return ".";
  std::string out;
  for (const std::string& label : labels) {
    out += label;
    out += '.';
  }
  return out;
}

bool Name::same_as(const Name& other) const { return key() == other.key(); }

std::string Name::key() const {
  // Length-prefixed, so labels holding '.' cannot collide with other splits.
  std::string out;
  for (const std::string& label : labels) {
    out += static_cast<char>(label.size());
    for (char c : label) out += lower_ascii(c);
  }
  return out;
}

std::optional<Name> Name::from_dotted(std::string_view dotted) {
  if (dotted.ends_with('.')) dotted.remove_suffix(1);
  Name out;
  if (dotted.empty()) return out;
  std::size_t wire = 1;
  for (;;) {
    const auto dot = dotted.find('.');
    const std::string_view label = dotted.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel) return std::nullopt;
    wire += 1 + label.size();
    if (wire > kMaxNameWire) return std::nullopt;
    out.labels.emplace_back(label);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return out;
}

std::optional<Message> parse_dns_message(std::span<const std::uint8_t> packet) {
  const Reader r(packet);
  if (packet.size() < kHeaderSize) return std::nullopt;
  std::size_t at = 0;
  Message m;
  m.id = *r.u16(at);
  m.flags = *r.u16(at);
  const std::size_t qd = *r.u16(at);
  const std::size_t an = *r.u16(at);
  const std::size_t ns = *r.u16(at);
  const std::size_t ar = *r.u16(at);
  // Counts that could not fit the packet are refused before anything is read or reserved.
  if (qd * kMinQuestion + (an + ns + ar) * kMinRecord > packet.size() - kHeaderSize) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < qd; ++i) {
    auto q = r.question(at);
    if (!q) return std::nullopt;
    m.questions.push_back(std::move(*q));
  }
  const std::pair<std::size_t, std::vector<Record>*> sections[] = {
      {an, &m.answers}, {ns, &m.authorities}, {ar, &m.additionals}};
  for (const auto& [count, into] : sections) {
    for (std::size_t i = 0; i < count; ++i) {
      auto rec = r.record(at);
      if (!rec) return std::nullopt;
      into->push_back(std::move(*rec));
    }
  }
  return m;
}

std::optional<std::vector<std::uint8_t>> encode_dns_query(std::uint16_t id,
                                                          std::span<const Question> questions) {
  if (questions.size() > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  std::vector<std::uint8_t> out;
  put_u16(out, id);
  put_u16(out, 0);
  put_u16(out, static_cast<std::uint16_t>(questions.size()));
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, 0);
  for (const Question& q : questions) {
    if (!put_name(out, q.name)) return std::nullopt;
    put_u16(out, q.type);
    put_u16(out, q.qclass);
  }
  return out;
}

TxtProperties txt_properties(const TxtData& txt) {
  TxtProperties out;
  for (const std::string& s : txt.strings) {
    const auto eq = s.find('=');
    if (s.empty() || eq == 0) continue;
    std::string key;
    for (char c : s.substr(0, eq)) key += lower_ascii(c);
    std::optional<std::string> value;
    if (eq != std::string::npos) value = s.substr(eq + 1);
    out.emplace(std::move(key), std::move(value));  // keeps the first occurrence
  }
  return out;
}

}  // namespace hub::print::dns
