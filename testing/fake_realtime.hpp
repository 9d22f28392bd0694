#pragma once
// The Realtime side of the fake cloud, on its TLS port: a scripted Phoenix peer at
// /realtime/v1/websocket that answers the join (ok, error, or not at all), sends what a test
// asks of it (text, "postgres_changes" notifications, binary, ping and close frames, drops),
// records every frame it receives, and can leave the opening handshake unanswered.
#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fake_cloud.hpp"
#include "testing/hang_limit.hpp"

namespace hub::testing {

struct RealtimeReceived {
  enum class Kind { Text, Binary, Ping, Pong, Close } kind = Kind::Text;
  std::string payload;
  int session = 0;  // 1 for the first connection
};

class FakeRealtime {
 public:
  enum class JoinReply { Ok, Error, None };

  // Takes over the upgrade requests of `cloud`, which must not outlive this.
  explicit FakeRealtime(FakeCloud& cloud);
  ~FakeRealtime();
  FakeRealtime(const FakeRealtime&) = delete;
  FakeRealtime& operator=(const FakeRealtime&) = delete;

  void set_join_reply(JoinReply reply);
  // False: the upgrade request is read and never answered.
  void set_answer_handshake(bool answer);

  // To the newest session, in order.
  void send_text(std::string text);
  void send_binary(std::string bytes);
  void send_ping();
  void send_close();
  // The TCP connection closes without a close frame or TLS close.
  void drop();
  // The TCP connection is reset (RST): the client's next send fails too.
  void reset();
  // True: each connection is reset right after the opening handshake is answered.
  void set_reset_after_handshake(bool reset);
  // A "postgres_changes" frame carrying `record` as payload.data.record.
  void notify_insert(const nlohmann::json& record);
  // The text frame notify_insert sends.
  static std::string notification_frame(const nlohmann::json& record);
  // Text frames encoded ahead and written with one write, so that a reader, not this fake's
  // writing, sets the pace (benchmarks).
  void send_texts_at_once(const std::vector<std::string>& texts);
  // The first `bytes` of `text`'s frame (never all of it), then the TCP connection closes as
  // drop() closes it.
  void drop_inside_frame(const std::string& text, std::size_t bytes);

  std::vector<RealtimeReceived> received() const;
  // The text frames received, all sessions, in order.
  std::vector<std::string> texts() const;
  bool wait_for_texts(std::size_t n, std::chrono::milliseconds limit = kHangLimit) const;
  // Upgrade requests seen (answered or not), their targets in order.
  std::vector<std::string> targets() const;
  bool wait_for_sessions(std::size_t n, std::chrono::milliseconds limit = kHangLimit) const;
  // True once the newest session's connection has ended.
  bool wait_for_session_end(std::chrono::milliseconds limit = kHangLimit) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace hub::testing
