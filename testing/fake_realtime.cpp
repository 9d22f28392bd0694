/*
 * Plays a realtime WebSocket server on connections a FakeCloud hands over for upgrade. Each
 * connection stays inside handle(), which performs the handshake, publishes a Session and runs its
 * io_context until it ends. Test threads never touch the socket: they post commands to that
 * context, where the session's queue writes them one by one. Received frames go the other way,
 * into a record under the mutex, with a notification for the waiting methods. Commands reach only
 * the current session, while the record and the counts span all of them.
 */
#include "testing/fake_realtime.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "testing/fake_upgrade.hpp"

namespace hub::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using error_code = boost::system::error_code;
using Ws = websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>&>;

namespace {

// One step for a session's writer. Drop and Reset travel through the same queue as data, so they
// take effect after the writes queued before them.
struct Command {
  enum class Kind { Text, Binary, Ping, Close, Drop, Reset, Raw } kind = Kind::Text;
  std::string payload;
};

// Closed with a zero linger: the peer gets a RST, not a FIN.
void reset_connection(asio::ip::tcp::socket& socket) {
  // Errors are collected and ignored, so a socket the peer has already closed does no harm.
  error_code ec;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

// One upgraded connection; runs on its connection's io_context.
struct Session : std::enable_shared_from_this<Session> {
  Session(Ws& w, std::shared_ptr<asio::io_context> context) : ws(w), io(std::move(context)) {}
  Ws& ws;
  std::shared_ptr<asio::io_context> io;
  // Has no lock: it is touched only on the thread that runs the io_context.
  std::deque<Command> queue;
  bool writing = false;
  bool ended = false;
  beast::flat_buffer buffer;

  // Starts a write only if none is running, because the stream allows one outstanding write at a
  // time. Otherwise the completion of the current one picks up the new command.
  void push(Command c) {
    queue.push_back(std::move(c));
    if (!writing) write_next();
  }
  void write_next() {
    // Once the read side has failed, whatever is still queued stays unsent.
    if (queue.empty() || ended) {
      writing = false;
      return;
    }
    writing = true;
    Command c = std::move(queue.front());
    queue.pop_front();
    auto self = shared_from_this();
    auto done = [self](error_code, std::size_t = 0) { self->write_next(); };
    switch (c.kind) {
      case Command::Kind::Text:
      case Command::Kind::Binary: {
        // Shared with the completion handler, since the buffer has to live until the asynchronous
        // write is done.
        auto text = std::make_shared<std::string>(std::move(c.payload));
        ws.text(c.kind == Command::Kind::Text);
        ws.async_write(asio::buffer(*text),
                       [self, text](error_code, std::size_t) { self->write_next(); });
        break;
      }
      case Command::Kind::Raw: {
        // Whole frames, encoded ahead, straight to the TLS stream.
        auto bytes = std::make_shared<std::string>(std::move(c.payload));
        asio::async_write(ws.next_layer(), asio::buffer(*bytes),
                          [self, bytes](error_code, std::size_t) { self->write_next(); });
        break;
      }
      case Command::Kind::Ping:
        ws.async_ping({}, [done](error_code ec) { done(ec); });
        break;
      case Command::Kind::Close:
        ws.async_close(websocket::close_code::normal, [done](error_code ec) { done(ec); });
        break;
      case Command::Kind::Drop: {
        error_code ec;
        // Shuts down the TCP socket beneath TLS, so the client sees neither a close frame nor a
        // TLS goodbye. Closing it also fails the pending read, which ends the session.
        ws.next_layer().next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        ws.next_layer().next_layer().close(ec);
        writing = false;
        break;
      }
      case Command::Kind::Reset:
        reset_connection(ws.next_layer().next_layer());
        writing = false;
        break;
    }
  }
};

// An unmasked server frame: FIN and the text opcode, then the length in 7, 16 or 64 bits.
std::string text_frame_bytes(const std::string& text) {
  std::string bytes;
  bytes += static_cast<char>(0x81);
  const std::uint64_t n = text.size();
  // Lengths up to 125 fit in the byte itself. 200 is written as 126, 0, 200, and 70000 as 127
  // followed by eight bytes, highest first, ending in 1, 17, 112. The top bit of the length byte
  // stays clear because server frames carry no mask.
  if (n < 126) {
    bytes += static_cast<char>(n);
  } else if (n <= 0xffff) {
    bytes += static_cast<char>(126);
    bytes += static_cast<char>(n >> 8);
    bytes += static_cast<char>(n & 0xff);
  } else {
    bytes += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((n >> shift) & 0xff);
  }
  return bytes + text;
}

// The ref is fixed, so the reply fits a join that was sent with ref "1".
std::string join_reply(bool ok) {
  return json{{"event", "phx_reply"},
              {"payload", {{"response", json::object()}, {"status", ok ? "ok" : "error"}}},
              {"ref", "1"},
              {"topic", "realtime:print_jobs"}}
      .dump();
}

}  // namespace

struct FakeRealtime::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  JoinReply join = JoinReply::Ok;
  bool answer_handshake = true;
  bool reset_after_handshake = false;
  std::vector<RealtimeReceived> received;
  std::vector<std::string> targets;
  int sessions = 0;
  // True from the start, so waiting for a session's end returns at once when none has begun.
  bool current_ended = true;
  std::shared_ptr<Session> current;

  void record(RealtimeReceived r) {
    {
      std::lock_guard lk(mu);
      received.push_back(std::move(r));
    }
    changed.notify_all();
  }
  // Copies the pointer under the lock and posts outside it, so the session is used only on its own
  // thread. Without a current session the command is silently dropped, so a test should wait for
  // the connection first.
  void command(Command c) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(mu);
      s = current;
    }
    if (!s) return;
    asio::post(*s->io, [s, c = std::move(c)]() mutable { s->push(std::move(c)); });
  }
  void read_loop(const std::shared_ptr<Session>& s, int number);
  bool handle(FakeUpgrade& up);
};

// Each completed read starts the next one. An error starts none, which leaves the io_context
// without work and lets run() in handle() return.
void FakeRealtime::State::read_loop(const std::shared_ptr<Session>& s, int number) {
  s->buffer.clear();
  s->ws.async_read(s->buffer, [this, s, number](error_code ec, std::size_t) {
    if (ec) {
      s->ended = true;
      return;
    }
    const bool text = s->ws.got_text();
    std::string payload = beast::buffers_to_string(s->buffer.data());
    using K = RealtimeReceived::Kind;
    // Recorded before any reply is pushed, so a test that sees the join answered also finds the
    // join in the record.
    record({text ? K::Text : K::Binary, payload, number});
    if (text) {
      json frame = json::parse(payload, nullptr, false);
      JoinReply reply;
      {
        std::lock_guard lk(mu);
        // Read anew for each text, so a changed join reply applies to the next join on an open
        // connection too.
        reply = join;
      }
      // The object check must come first, since value() throws on other JSON types.
      if (frame.is_object() && frame.value("event", "") == "phx_join" && reply != JoinReply::None) {
        s->push({Command::Kind::Text, join_reply(reply == JoinReply::Ok)});
      }
    }
    read_loop(s, number);
  });
}

bool FakeRealtime::State::handle(FakeUpgrade& up) {
  // Only the part before the query is compared; without a '?' the whole target is. The full target
  // is recorded below.
  if (up.request.target().substr(0, up.request.target().find('?')) != "/realtime/v1/websocket") {
    return false;
  }
  int number;
  bool answer;
  bool reset_at_once;
  {
    std::lock_guard lk(mu);
    targets.emplace_back(up.request.target());
    // Numbers start at 1 and are given out before the handshake, so connections left unanswered or
    // reset at once count as sessions too.
    number = ++sessions;
    answer = answer_handshake;
    reset_at_once = reset_after_handshake;
  }
  changed.notify_all();
  if (!answer) {
    // Held open, unanswered, until the client or the fake closes it.
    char byte;
    error_code ec;
    while (!ec) up.stream.next_layer().read_some(asio::buffer(&byte, 1), ec);
    return true;
  }
  Ws ws(up.stream);
  ws.read_message_max(std::uint64_t{256} << 20);
  error_code ec;
  ws.accept(up.request, ec);
  if (ec) return true;
  if (reset_at_once) {
    reset_connection(up.stream.next_layer());
    return true;
  }
  auto session = std::make_shared<Session>(ws, up.io);
  // Installed before the first read, because control frames are delivered to it only while a read
  // is in progress.
  ws.control_callback([this, number](websocket::frame_type kind, beast::string_view payload) {
    using K = RealtimeReceived::Kind;
    const K k = kind == websocket::frame_type::ping   ? K::Ping
                : kind == websocket::frame_type::pong ? K::Pong
                                                      : K::Close;
    record({k, std::string(payload), number});
  });
  {
    std::lock_guard lk(mu);
    // Published before reading starts, so once a frame is on record, commands already find this
    // session.
    current = session;
    current_ended = false;
  }
  changed.notify_all();
  read_loop(session, number);
  // A context that has run out of work returns from run() immediately unless it is restarted. The
  // call then blocks for the whole session, which keeps the local ws alive while the session
  // refers to it.
  up.io->restart();
  up.io->run();
  {
    std::lock_guard lk(mu);
    // A newer connection may have taken over in the meantime; its entry must not be cleared by
    // this one's end.
    if (current == session) {
      current.reset();
      current_ended = true;
    }
  }
  changed.notify_all();
  return true;
}

FakeRealtime::FakeRealtime(FakeCloud& cloud) : st_(std::make_shared<State>()) {
  cloud.set_upgrade_handler([st = st_](FakeUpgrade& up) { return st->handle(up); });
}

FakeRealtime::~FakeRealtime() = default;

void FakeRealtime::set_join_reply(JoinReply reply) {
  std::lock_guard lk(st_->mu);
  st_->join = reply;
}

// Read once per upgrade, so it affects later connections but not one already held open.
void FakeRealtime::set_answer_handshake(bool answer) {
  std::lock_guard lk(st_->mu);
  st_->answer_handshake = answer;
}

void FakeRealtime::send_text(std::string text) {
  st_->command({Command::Kind::Text, std::move(text)});
}
void FakeRealtime::send_binary(std::string bytes) {
  st_->command({Command::Kind::Binary, std::move(bytes)});
}
void FakeRealtime::send_ping() { st_->command({Command::Kind::Ping, {}}); }
void FakeRealtime::send_close() { st_->command({Command::Kind::Close, {}}); }
void FakeRealtime::drop() { st_->command({Command::Kind::Drop, {}}); }
void FakeRealtime::reset() { st_->command({Command::Kind::Reset, {}}); }

void FakeRealtime::set_reset_after_handshake(bool reset) {
  std::lock_guard lk(st_->mu);
  st_->reset_after_handshake = reset;
}

std::string FakeRealtime::notification_frame(const json& record) {
  json frame = {{"event", "postgres_changes"},
                {"payload", {{"data", {{"record", record}, {"type", "INSERT"}}}, {"ids", {1}}}},
                {"ref", nullptr},
                {"topic", "realtime:print_jobs"}};
  return frame.dump();
}

void FakeRealtime::notify_insert(const json& record) { send_text(notification_frame(record)); }

// Joined into one buffer and sent as a single command, so several messages can reach the client in
// one read.
void FakeRealtime::send_texts_at_once(const std::vector<std::string>& texts) {
  std::string bytes;
  for (const std::string& t : texts) bytes += text_frame_bytes(t);
  st_->command({Command::Kind::Raw, std::move(bytes)});
}

void FakeRealtime::drop_inside_frame(const std::string& text, std::size_t bytes_sent) {
  std::string bytes = text_frame_bytes(text);
  // At least one byte is always held back, so the frame cannot complete: "hi" encodes to 4 bytes,
  // of which at most 3 are sent. The drop queued next runs after that write.
  bytes.resize(std::min(bytes_sent, bytes.size() - 1));
  st_->command({Command::Kind::Raw, std::move(bytes)});
  st_->command({Command::Kind::Drop, {}});
}

std::vector<RealtimeReceived> FakeRealtime::received() const {
  std::lock_guard lk(st_->mu);
  return st_->received;
}

std::vector<std::string> FakeRealtime::texts() const {
  std::vector<std::string> out;
  for (auto& r : received()) {
    if (r.kind == RealtimeReceived::Kind::Text) out.push_back(r.payload);
  }
  return out;
}

// Counts the texts of all sessions since the start, not just new ones, and returns false on a
// timeout.
bool FakeRealtime::wait_for_texts(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(st_->mu);
  return st_->changed.wait_for(lk, limit, [&] {
    std::size_t count = 0;
    for (auto& r : st_->received) count += r.kind == RealtimeReceived::Kind::Text;
    return count >= n;
  });
}

std::vector<std::string> FakeRealtime::targets() const {
  std::lock_guard lk(st_->mu);
  return st_->targets;
}

bool FakeRealtime::wait_for_sessions(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(st_->mu);
  return st_->changed.wait_for(lk, limit,
                               [&] { return static_cast<std::size_t>(st_->sessions) >= n; });
}

// Since it is also true before any connection, wait for the session to open first.
bool FakeRealtime::wait_for_session_end(std::chrono::milliseconds limit) const {
  std::unique_lock lk(st_->mu);
  return st_->changed.wait_for(lk, limit, [&] { return st_->current_ended; });
}

}  // namespace hub::testing
