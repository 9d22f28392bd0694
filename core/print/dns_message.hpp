#pragma once
// DNS messages as mDNS / DNS-SD uses them: a parser that takes hostile input (bounded names,
// compression pointers only backwards, every count and length checked against the packet) and
// drops a malformed packet whole, the query encoder, and the TXT property rules.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hub::print::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kClassIn = 1;
// The top bit of a record's class (cache flush) or of a question's class (unicast response).
inline constexpr std::uint16_t kClassTopBit = 0x8000;

inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxNameWire = 255;  // length bytes and terminator included

// A domain name as its labels; a label is raw bytes and may hold a '.'.
struct Name {
  std::vector<std::string> labels;

  // "a.b.c." (the root is "."); labels are not escaped.
  std::string text() const;
  // Equal ignoring ASCII letter case, as DNS compares names.
  bool same_as(const Name& other) const;
  // A map key that is equal exactly when same_as is.
  std::string key() const;
  // "a.b.c" or "a.b.c." split at every '.'; none for an empty label or one over the bounds.
  static std::optional<Name> from_dotted(std::string_view dotted);
  friend bool operator==(const Name&, const Name&) = default;
};

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t qclass = kClassIn;
};

struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
};

// The character-strings of a TXT record, raw.
struct TxtData {
  std::vector<std::string> strings;
};

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t rclass = 0;  // as sent, cache-flush bit included
  std::uint32_t ttl = 0;
  // PTR: the Name; other types: monostate.
  std::variant<std::monostate, Name, SrvData, TxtData, Ipv4Bytes, Ipv6Bytes> data;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & 0x8000) != 0; }
  std::uint16_t opcode() const { return (flags >> 11) & 0x0F; }
  std::uint16_t rcode() const { return flags & 0x0F; }
};

// The message, or none when anything in it is malformed; bytes after the last record are
// ignored.
std::optional<Message> parse_dns_message(std::span<const std::uint8_t> packet);

// A query (flags 0) with the questions, names written whole (no compression); none when the
// questions do not fit one message.
std::optional<std::vector<std::uint8_t>> encode_dns_query(std::uint16_t id,
                                                          std::span<const Question> questions);

// TXT key -> value: "k=v" gives v, "k=" an empty value, "k" no value. Keys are compared
// ignoring ASCII letter case (kept lower-cased); the first occurrence of a key wins; strings
// that are empty or start with '=' are skipped.
using TxtProperties = std::map<std::string, std::optional<std::string>>;
TxtProperties txt_properties(const TxtData& txt);

}  // namespace hub::print::dns
