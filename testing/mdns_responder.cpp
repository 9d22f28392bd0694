#include "testing/mdns_responder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "testing/socket_util.hpp"

namespace hub::testing {
namespace {

constexpr std::uint16_t kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33;
constexpr std::uint32_t kTtl = 120;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "mdns responder: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

using Labels = std::vector<std::string>;

Labels split(const std::string& dotted) {
  Labels out;
  std::size_t at = 0;
  while (at < dotted.size()) {
    const auto dot = dotted.find('.', at);
    const auto end = dot == std::string::npos ? dotted.size() : dot;
    if (end > at) out.push_back(dotted.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string joined(const Labels& labels) {
  std::string out;
  for (const auto& l : labels) out += l + ".";
  return out.empty() ? "." : out;
}

Labels full_name(const MdnsScriptedService& s) {
  Labels out = {s.instance};
  const Labels type = split(s.type);
  out.insert(out.end(), type.begin(), type.end());
  return out;
}

// A response under construction, with name compression against every name written so far.
class Writer {
 public:
  explicit Writer(std::uint16_t id) {
    u16(id);
    u16(0x8400);  // response, authoritative
    for (int i = 0; i < 4; ++i) u16(0);
  }

  void u16(std::uint16_t v) {
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v & 0xFFFF));
  }
  void name(const Labels& labels) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const std::string key = lower(joined(Labels(labels.begin() + i, labels.end())));
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return;
      }
      if (bytes.size() < 0x3FFF) offsets_.emplace(key, bytes.size());
      bytes.push_back(static_cast<std::uint8_t>(labels[i].size()));
      bytes.insert(bytes.end(), labels[i].begin(), labels[i].end());
    }
    bytes.push_back(0);
  }

  // A record header for `type`; returns where its rdlength goes.
  std::size_t begin_record(const Labels& owner, std::uint16_t type) {
    name(owner);
    u16(type);
    u16(type == kPtr ? 0x0001 : 0x8001);  // unique records carry the cache-flush bit
    u32(kTtl);
    u16(0);
    return bytes.size() - 2;
  }
  void end_record(std::size_t length_at) {
    const std::size_t len = bytes.size() - length_at - 2;
    bytes[length_at] = static_cast<std::uint8_t>(len >> 8);
    bytes[length_at + 1] = static_cast<std::uint8_t>(len & 0xFF);
  }

  void ptr(const Labels& owner, const Labels& target) {
    const auto at = begin_record(owner, kPtr);
    name(target);
    end_record(at);
  }
  void srv(const MdnsScriptedService& s) {
    const auto at = begin_record(full_name(s), kSrv);
    u16(0);
    u16(0);
    u16(s.port);
    name(split(s.host));
    end_record(at);
  }
  void txt(const MdnsScriptedService& s) {
    const auto at = begin_record(full_name(s), kTxt);
    for (const std::string& t : s.txt) {
      bytes.push_back(static_cast<std::uint8_t>(t.size()));
      bytes.insert(bytes.end(), t.begin(), t.end());
    }
    end_record(at);
  }
  void addresses(const MdnsScriptedService& s, std::optional<std::uint16_t> only) {
    for (const std::string& a : s.addresses) {
      std::uint8_t raw[16];
      const bool v6 = a.find(':') != std::string::npos;
      if (::inet_pton(v6 ? AF_INET6 : AF_INET, a.c_str(), raw) != 1) std::abort();
      const std::uint16_t type = v6 ? kAaaa : kA;
      if (only && *only != type) continue;
      const auto at = begin_record(split(s.host), type);
      bytes.insert(bytes.end(), raw, raw + (v6 ? 16 : 4));
      end_record(at);
    }
  }

  // Sets the answer and additional counts from how many records were written in each.
  void counts(std::uint16_t answers, std::uint16_t additionals) {
    bytes[6] = static_cast<std::uint8_t>(answers >> 8);
    bytes[7] = static_cast<std::uint8_t>(answers & 0xFF);
    bytes[10] = static_cast<std::uint8_t>(additionals >> 8);
    bytes[11] = static_cast<std::uint8_t>(additionals & 0xFF);
  }

  std::vector<std::uint8_t> bytes;

 private:
  std::map<std::string, std::size_t> offsets_;
};

struct Question {
  Labels name;
  std::uint16_t type = 0;
};

// The questions of a query as the querier writes them (whole names); none when unreadable.
std::optional<std::vector<Question>> read_questions(const std::vector<std::uint8_t>& q,
                                                    std::uint16_t& id) {
  if (q.size() < 12) return std::nullopt;
  id = static_cast<std::uint16_t>(q[0] << 8 | q[1]);
  if (q[2] & 0x80) return std::nullopt;  // a response
  const std::size_t count = q[4] << 8 | q[5];
  std::vector<Question> out;
  std::size_t at = 12;
  for (std::size_t i = 0; i < count; ++i) {
    Question question;
    for (;;) {
      if (at >= q.size()) return std::nullopt;
      const std::size_t len = q[at++];
      if (len == 0) break;
      if (len > 63 || at + len > q.size()) return std::nullopt;
      question.name.emplace_back(reinterpret_cast<const char*>(q.data() + at), len);
      at += len;
    }
    if (at + 4 > q.size()) return std::nullopt;
    question.type = static_cast<std::uint16_t>(q[at] << 8 | q[at + 1]);
    at += 4;
    out.push_back(std::move(question));
  }
  return out;
}

const char* type_text(std::uint16_t type) {
  switch (type) {
    case kA:
      return "A";
    case kPtr:
      return "PTR";
    case kTxt:
      return "TXT";
    case kAaaa:
      return "AAAA";
    case kSrv:
      return "SRV";
    default:
      return "?";
  }
}

bool same(const Labels& a, const Labels& b) { return lower(joined(a)) == lower(joined(b)); }

}  // namespace

MdnsResponder::MdnsResponder(std::vector<MdnsScriptedService> services,
                             std::vector<BrokenPacket> broken_before_each_answer)
    : services_(std::move(services)), broken_(std::move(broken_before_each_answer)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket");
  sockaddr_in a = loopback(0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
  port_ = ntohs(a.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");
  thread_ = std::thread([this] { serve(); });
}

MdnsResponder::MdnsResponder(std::vector<MdnsScriptedService> services, MdnsResponderLink link)
    : services_(std::move(services)) {
  const auto address = [](const std::string& text, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, text.c_str(), &a.sin_addr) != 1) fail("address");
    return a;
  };
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket");
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in any = address("0.0.0.0", 5353);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) fail("bind");
  ip_mreq group{};
  group.imr_multiaddr = address("224.0.0.251", 0).sin_addr;
  group.imr_interface = address(link.interface_address, 0).sin_addr;
  if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) fail("join");
  port_ = 5353;
  if (!link.answer_from.empty()) {
    out_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = address(link.answer_from, 0);
    if (out_fd_ < 0 || ::bind(out_fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      fail("bind answer_from");
    }
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");
  thread_ = std::thread([this] { serve(); });
}

MdnsResponder::~MdnsResponder() {
  const char stop = 1;
  (void)!::write(wake_[1], &stop, 1);
  thread_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<std::string> MdnsResponder::questions() const {
  std::lock_guard lock(mu_);
  return questions_;
}

std::size_t MdnsResponder::packets_sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void MdnsResponder::serve() {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (fds[1].revents != 0) return;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (n < 0) continue;
    answer(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), &peer, peer_len);
  }
}

void MdnsResponder::answer(const std::vector<std::uint8_t>& query, const void* peer,
                           unsigned peer_len) {
  std::uint16_t id = 0;
  const auto questions = read_questions(query, id);
  if (!questions) return;
  Writer w(id);
  std::uint16_t answers = 0;
  std::uint16_t additionals = 0;
  int repeats = 1;
  std::optional<std::string> ptr_type;
  // Answers first, then the additional records of PTR answers.
  std::vector<const MdnsScriptedService*> with_extras;
  for (const Question& q : *questions) {
    {
      std::lock_guard lock(mu_);
      questions_.push_back(std::string(type_text(q.type)) + " " + joined(q.name));
    }
    for (const MdnsScriptedService& s : services_) {
      const Labels type = split(s.type);
      const Labels full = full_name(s);
      const Labels host = split(s.host);
      const std::size_t before = w.bytes.size();
      if (q.type == kPtr && same(q.name, type)) {
        w.ptr(type, full);
        with_extras.push_back(&s);
        repeats = std::max(repeats, s.ptr_answers);
        ptr_type = s.type;
        ++answers;
        continue;
      }
      if (q.type == kSrv && same(q.name, full)) {
        w.srv(s);
      } else if (q.type == kTxt && same(q.name, full)) {
        w.txt(s);
      } else if ((q.type == kA || q.type == kAaaa) && same(q.name, host)) {
        const std::size_t mark = w.bytes.size();
        w.addresses(s, q.type);
        if (w.bytes.size() == mark) continue;
        for (const std::string& a : s.addresses) {
          const bool v6 = a.find(':') != std::string::npos;
          answers += (v6 ? kAaaa : kA) == q.type;
        }
        continue;
      }
      if (w.bytes.size() != before) ++answers;
    }
  }
  for (const MdnsScriptedService* s : with_extras) {
    if (s->srv_with_ptr) {
      w.srv(*s);
      ++additionals;
    }
    if (s->txt_with_ptr) {
      w.txt(*s);
      ++additionals;
    }
    if (s->addresses_with_ptr) {
      w.addresses(*s, std::nullopt);
      additionals += static_cast<std::uint16_t>(s->addresses.size());
    }
  }
  if (answers == 0) return;  // mDNS responders stay silent when they know nothing
  w.counts(answers, additionals);

  const auto send = [&](const std::vector<std::uint8_t>& packet) {
    ::sendto(out_fd_ >= 0 ? out_fd_ : fd_, packet.data(), packet.size(), 0,
             static_cast<const sockaddr*>(peer), static_cast<socklen_t>(peer_len));
    std::lock_guard lock(mu_);
    ++sent_;
  };
  const std::string ghost_type = ptr_type ? *ptr_type : std::string("_pdl-datastream._tcp.local.");
  for (int i = 0; i < repeats; ++i) {
    for (BrokenPacket b : broken_) send(broken_packet(b, ghost_type));
    send(w.bytes);
  }
}

std::vector<std::uint8_t> MdnsResponder::broken_packet(BrokenPacket kind, const std::string& type) {
  MdnsScriptedService ghost{"Ghost",      type, "ghost.local.", 9100, {"ty=Ghost"},
                            {"10.9.9.9"}, true, true,           true, 1};
  Writer w(0);
  w.ptr(split(type), full_name(ghost));
  w.srv(ghost);
  w.txt(ghost);
  w.addresses(ghost, std::nullopt);
  if (kind == BrokenPacket::Truncated) {
    w.counts(4, 0);
    w.bytes.resize(w.bytes.size() - 3);
    return w.bytes;
  }
  const std::size_t name_at = w.bytes.size();
  switch (kind) {
    case BrokenPacket::PointerLoop:
      // "a" and then a pointer back to the "a": each jump lands before the pointer itself.
      w.bytes.insert(w.bytes.end(), {1, 'a'});
      w.u16(static_cast<std::uint16_t>(0xC000 | name_at));
      break;
    case BrokenPacket::ForwardPointer:
      w.u16(static_cast<std::uint16_t>(0xC000 | (name_at + 2)));
      break;
    case BrokenPacket::LongLabel:
      w.bytes.push_back(64);
      w.bytes.insert(w.bytes.end(), 64, 'x');
      w.bytes.push_back(0);
      break;
    case BrokenPacket::LongName:
      for (int i = 0; i < 5; ++i) {
        w.bytes.push_back(60);
        w.bytes.insert(w.bytes.end(), 60, 'y');
      }
      w.bytes.push_back(0);
      break;
    case BrokenPacket::Truncated:
      break;
  }
  w.u16(kA);
  w.u16(1);
  w.u32(kTtl);
  w.u16(4);
  w.bytes.insert(w.bytes.end(), {10, 9, 9, 8});
  w.counts(5, 0);
  return w.bytes;
}

}  // namespace hub::testing
