// The Realtime session: connect, join, then one branch at a time (heartbeat tick, safety tick,
// next frame), picked at random among those ready.
#include "core/cloud/realtime_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <random>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/base/log.hpp"
#include "core/cloud/frame_glance.hpp"
#include "core/cloud/ledger_texts.hpp"
#include "core/cloud/realtime_protocol.hpp"
#include "core/cloud/realtime_socket.hpp"
#include "core/cloud/session_plan.hpp"
#include "core/cloud/sync_texts.hpp"
#include "core/rt/task.hpp"

namespace hub::cloud {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

spdlog::logger& lg() { return log::get(kCloudLogTarget); }

std::string with_prefix(std::string_view prefix, std::string_view cause) {
  return std::string(prefix) + std::string(cause);
}

struct Fingerprints {
  std::uint64_t printers = 0;
  std::uint64_t scales = 0;
  friend bool operator==(const Fingerprints&, const Fingerprints&) = default;
};

asio::awaitable<Fingerprints> live_fingerprints(base::ConfigStore& config) {
  auto guard = co_await config.read();
  co_return Fingerprints{printers_fingerprint(guard->printers), scales_fingerprint(guard->scales)};
}

asio::awaitable<std::optional<std::string>> live_hub_row_id(base::ConfigStore& config) {
  auto guard = co_await config.read();
  co_return guard->cloud.hub_row_id;
}

struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using IdSet = std::unordered_set<std::string, IdHash, std::equal_to<>>;

IdSet cloud_ids(const DeviceMapping& mapping) {
  IdSet ids;
  for (const DeviceMappingEntry& e : mapping) ids.insert(e.cloud_device_id);
  return ids;
}

// What the session keeps between its branches.
struct Session {
  JobChannelEnv& env;
  CloudClient& client;
  std::string& hub_row_id;
  RealtimeSocket& socket;
  DeviceMapping mapping;
  Fingerprints baseline;
  std::uint64_t heartbeat_seq = 2;
  IdSet mapped = cloud_ids(mapping);  // the mapping's devices, looked up per notification

  void set_mapping(DeviceMapping m) {
    mapping = std::move(m);
    mapped = cloud_ids(mapping);
  }
};

// The heartbeat frame and its actions; false when the frame could not be sent.
asio::awaitable<bool> heartbeat_branch(Session& s) {
  ++s.heartbeat_seq;
  std::string frame = realtime_heartbeat_frame(s.heartbeat_seq);
  auto sent = co_await s.socket.send_text(std::move(frame));
  if (!sent) co_return false;
  const HeartbeatPlan plan = heartbeat_plan(s.heartbeat_seq);
  if (plan.hub_row) co_await send_hub_heartbeat(s.env, s.client, s.hub_row_id);
  if (plan.last_seen) co_await touch_devices_last_seen(s.client, s.hub_row_id, *s.env.ledger.clock);
  co_return true;
}

asio::awaitable<void> safety_branch(Session& s) {
  co_await pull_jobs_to_end(s.env, s.client, s.mapping);
  const Fingerprints now = co_await live_fingerprints(s.env.ledger.config);
  if (now == s.baseline) co_return;
  auto ctx = co_await load_cloud_context(s.env.ledger.config);
  if (!ctx) {
    lg().warn("{}", kSessionResyncSkipped);
    co_return;
  }
  auto synced = co_await sync_device_ledger(s.env.ledger, std::move(*ctx));
  if (!synced) {
    lg().warn("{}{}", kSessionResyncFailed, synced.error());
    co_return;
  }
  s.set_mapping(std::move(synced->mapping));
  s.baseline = now;
  // A re-sync may have created the hub row: heartbeats go to the row the ledger now holds.
  if (auto id = co_await live_hub_row_id(s.env.ledger.config)) s.hub_row_id = std::move(*id);
  lg().info("{}", kSessionResynced);
}

// A notified row: executed when its device is one of the session's.
asio::awaitable<void> intake(Session& s, const std::string& text) {
  RealtimeFrame frame = read_realtime_frame(text);
  if (frame.kind != RealtimeFrameKind::Notification) co_return;
  if (!s.mapped.contains(frame.device_id)) co_return;
  co_await run_job_to_end(s.env, s.client, s.mapping, std::move(frame.record));
}

// Items the intake would drop without a trace: frames other than text, and texts that are no
// notification for one of the session's devices. The loop never sees them, so that a stream
// of them costs neither a pass nor a timer each.
bool passes_by(const Session& s, std::string_view text) {
  // Most frames are settled by looking for the session's devices alone.
  if (!s.mapped.contains(std::string_view())) {
    const auto named =
        names_a_device_among(text, [&s](std::string_view id) { return s.mapped.contains(id); });
    if (named && !*named) return true;
  }
  const FrameGlance glance = glance_realtime_frame(text);
  switch (glance.kind) {
    case FrameGlance::Kind::NotNotification:
      return true;
    case FrameGlance::Kind::Notification:
      return !s.mapped.contains(glance.device);
    case FrameGlance::Kind::Unsure:
      break;
  }
  return false;
}

bool passes_by(const Session& s, const RealtimeItem& item) {
  if (item.kind == RealtimeItem::Kind::Other) return true;
  return item.kind == RealtimeItem::Kind::Text && passes_by(s, item.text);
}

// The next item the loop must act on, if one is already waiting.
void take_waiting(Session& s, std::optional<RealtimeItem>& pending) {
  while (!pending) {
    std::optional<RealtimeItem> item = s.socket.try_next();
    if (!item) return;
    if (!passes_by(s, *item)) pending = std::move(item);
  }
}

// The item is kept where the loop looks for it, not in the race's result: when the timer wins
// the race, an item the reader has already handed over is still taken on the next pass.
asio::awaitable<void> next_into(Session& s, std::optional<RealtimeItem>& pending) {
  // While the session waits, the reader itself drops what the session would.
  struct Drop {
    RealtimeSocket& socket;
    ~Drop() { socket.drop_while_waiting(nullptr); }
  } drop{s.socket};
  s.socket.drop_while_waiting([&s](std::string_view text) { return passes_by(s, text); });
  for (;;) {
    RealtimeItem item = co_await s.socket.next();
    if (passes_by(s, item)) continue;
    pending = std::move(item);
    co_return;
  }
}

asio::awaitable<std::string> subscribed_loop(Session& s) {
  rt::Clock& clock = *s.env.ledger.clock;
  const rt::Clock::time_point start = clock.now();
  PeriodicTicker heartbeat(start, s.env.timings.heartbeat_period);
  PeriodicTicker ledger(start, s.env.timings.ledger_period);
  std::minstd_rand pick(std::random_device{}());
  std::optional<RealtimeItem> pending;
  for (;;) {
    take_waiting(s, pending);
    const rt::Clock::time_point now = clock.now();
    const bool ready[3] = {heartbeat.due(now), ledger.due(now), pending.has_value()};
    if (!ready[0] && !ready[1] && !ready[2]) {
      const rt::Clock::duration wait = std::min(heartbeat.next_due(), ledger.next_due()) - now;
      auto frame = next_into(s, pending);
      auto tick = clock.sleep(wait);
      (void)co_await (std::move(frame) || std::move(tick));
      continue;
    }
    int branch = static_cast<int>(pick() % 3);
    while (!ready[branch]) branch = (branch + 1) % 3;
    if (branch == 0) {
      heartbeat.take();
      if (!co_await heartbeat_branch(s)) co_return std::string(kRealtimeHeartbeatFailed);
    } else if (branch == 1) {
      ledger.take();
      co_await safety_branch(s);
    } else {
      RealtimeItem item = std::move(*pending);
      pending.reset();
      switch (item.kind) {
        case RealtimeItem::Kind::End:
          co_return std::string(kRealtimeClosed);
        case RealtimeItem::Kind::Error:
          co_return with_prefix(kRealtimeReadFailed, item.text);
        case RealtimeItem::Kind::Other:
          break;
        case RealtimeItem::Kind::Text:
          co_await intake(s, item.text);
          break;
      }
    }
  }
}

asio::awaitable<std::string> session_body(JobChannelEnv env, CloudClient client,
                                          DeviceMapping mapping, std::string hub_row_id) {
  rt::Clock& clock = *env.ledger.clock;
  std::string address = realtime_address(client.base_url, client.anon_key.reveal());
  std::optional<std::string> ca = client.http.trusted_ca_pem();
  auto connecting = RealtimeSocket::connect(std::move(address), std::move(ca));
  auto connect_limit = clock.sleep(env.timings.realtime_connect);
  auto connected = co_await (std::move(connecting) || std::move(connect_limit));
  if (connected.index() == 1) co_return std::string(kRealtimeConnectTimeout);
  auto& opened = std::get<0>(connected);
  if (!opened) co_return with_prefix(kRealtimeConnectFailed, opened.error());
  RealtimeSocket socket = std::move(*opened);

  std::string join = realtime_join_frame(client.organization_id);
  auto sent = co_await socket.send_text(std::move(join));
  if (!sent) co_return with_prefix(kRealtimeJoinSendFailed, sent.error());
  bool join_accepted = false;
  auto reply = await_realtime_join_reply(socket, join_accepted);
  auto join_limit = clock.sleep(env.timings.realtime_join);
  auto replied = co_await (std::move(reply) || std::move(join_limit));
  if (replied.index() == 1) co_return std::string(kRealtimeJoinTimeout);
  if (auto& r = std::get<0>(replied); !r) co_return std::move(r.error());
  if (!join_accepted) co_return std::string(kRealtimeJoinRefused);
  lg().info("{}", kRealtimeSubscribed);

  co_await pull_jobs_to_end(env, client, mapping);
  Session s{env, client, hub_row_id, socket, mapping, {}, 2};
  s.baseline = co_await live_fingerprints(env.ledger.config);
  co_return co_await subscribed_loop(s);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> await_realtime_join_reply(RealtimeSocket& socket,
                                                                            bool& join_accepted) {
  for (;;) {
    RealtimeItem item = co_await socket.next();
    switch (item.kind) {
      case RealtimeItem::Kind::End:
        co_return std::expected<void, std::string>{};
      case RealtimeItem::Kind::Error:
        co_return std::unexpected(with_prefix(kRealtimeReadFailed, item.text));
      case RealtimeItem::Kind::Other:
        continue;
      case RealtimeItem::Kind::Text:
        break;
    }
    const RealtimeFrame frame = read_realtime_frame(item.text);
    if (frame.kind != RealtimeFrameKind::JoinReply) continue;
    join_accepted = frame.join_ok;
    co_return std::expected<void, std::string>{};
  }
}

asio::awaitable<std::string> run_realtime_jobs(JobChannelEnv env, CloudClient client,
                                               DeviceMapping mapping, std::string hub_row_id) {
  // The socket's reader and the session share one strand of their own.
  auto ex = co_await asio::this_coro::executor;
  auto body =
      session_body(std::move(env), std::move(client), std::move(mapping), std::move(hub_row_id));
  co_return co_await rt::run_on_own_strand(rt::runtime_executor(ex), std::move(body));
}

}  // namespace hub::cloud
