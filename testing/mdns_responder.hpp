#pragma once
// A loopback mDNS responder for tests: a UDP socket on 127.0.0.1 (port chosen by the OS) that
// answers each query to its sender with scripted services, can leave records out of the first
// answer so that follow-up queries are needed, repeats answers, and sends broken packets before
// every good one. It writes its answers with its own encoder (name compression included), so
// the querier's parser is checked against bytes it did not produce. Runs on its own thread.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hub::testing {

struct MdnsScriptedService {
  std::string instance;  // the instance label, "ZD421 Front"
  std::string type;      // "_pdl-datastream._tcp.local."
  std::string host;      // "zd421.local."
  std::uint16_t port = 9100;
  std::vector<std::string> txt;        // raw strings: "ty=Zebra", "ty", "rp=auto"
  std::vector<std::string> addresses;  // "192.168.1.7", "fd00::7": A and AAAA records
  // What goes along with the PTR answer; what is left out is only given when asked for.
  bool srv_with_ptr = true;
  bool txt_with_ptr = true;
  bool addresses_with_ptr = true;
  // How many times the answer to a PTR query is sent.
  int ptr_answers = 1;
};

// Each kind is a complete answer for a service "Ghost" of the queried type, spoilt at its end.
enum class BrokenPacket {
  Truncated,       // the last record cut short
  PointerLoop,     // a name whose pointer leads back into itself
  ForwardPointer,  // a name whose pointer leads forward
  LongLabel,       // a label length of 64
  LongName,        // a name of more than 255 bytes
};

// A responder on a real link: it listens on 5353 for the mDNS group on the interface with
// `interface_address`, and answers from `answer_from` (empty: the interface's own address).
struct MdnsResponderLink {
  std::string interface_address;
  std::string answer_from;
};

class MdnsResponder {
 public:
  explicit MdnsResponder(std::vector<MdnsScriptedService> services,
                         std::vector<BrokenPacket> broken_before_each_answer = {});
  MdnsResponder(std::vector<MdnsScriptedService> services, MdnsResponderLink link);
  ~MdnsResponder();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  std::uint16_t port() const { return port_; }
  // The questions received, as "PTR _printer._tcp.local.", "SRV A._printer._tcp.local.",
  // "TXT ...", "A host.local.", "AAAA host.local.", in the order they came.
  std::vector<std::string> questions() const;
  // Packets of any kind sent, broken ones included.
  std::size_t packets_sent() const;

  // Bytes of one broken packet, for parser tests.
  static std::vector<std::uint8_t> broken_packet(BrokenPacket kind, const std::string& type);

 private:
  void serve();
  void answer(const std::vector<std::uint8_t>& query, const void* peer, unsigned peer_len);

  std::vector<MdnsScriptedService> services_;
  std::vector<BrokenPacket> broken_;
  int fd_ = -1;
  int out_fd_ = -1;  // where answers go out from; fd_ when it is -1
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> questions_;
  std::size_t sent_ = 0;
  std::thread thread_;
};

}  // namespace hub::testing
