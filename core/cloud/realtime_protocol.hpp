#pragma once
// The Realtime side of the cloud link as text: the wss address, the Phoenix frames the hub
// sends, what it reads of the frames it receives, and the texts a session ends with.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/cloud/cloud_markers.hpp"

namespace hub::cloud {

inline constexpr std::string_view kRealtimeConnectTimeout = "Realtime 连接超时";
inline constexpr std::string_view kRealtimeConnectFailed = "Realtime 连接失败: ";
inline constexpr std::string_view kRealtimeJoinSendFailed = "Realtime 发送 join 失败: ";
inline constexpr std::string_view kRealtimeJoinTimeout = "Realtime 订阅超时";
inline constexpr std::string_view kRealtimeReadFailed = "Realtime 读取失败: ";
inline constexpr std::string_view kRealtimeJoinRefused = "Realtime 订阅被拒绝";
inline constexpr std::string_view kRealtimeHeartbeatFailed = "Realtime 心跳发送失败";
inline constexpr std::string_view kRealtimeClosed = "Realtime 连接关闭";

// "wss://" + the base URL without its leading "https://" and then "http://" prefixes (each
// removed as often as it repeats), "/realtime/v1/websocket?apikey=" + the key, "&vsn=1.0.0".
// The key is percent-encoded: a key holding "&" or "#" must not change the query.
std::string realtime_address(std::string_view base_url, std::string_view anon_key);

// The join of "realtime:print_jobs" for inserted rows of the organisation; the filter keeps
// the id as stored (it is a JSON value, not part of a URL).
std::string realtime_join_frame(std::string_view organization_id);

// The Phoenix heartbeat with `ref` as its reference.
std::string realtime_heartbeat_frame(std::uint64_t ref);

enum class RealtimeFrameKind { Other, JoinReply, Notification };

struct RealtimeFrame {
  RealtimeFrameKind kind = RealtimeFrameKind::Other;
  bool join_ok = false;   // JoinReply: payload.status is exactly "ok"
  nlohmann::json record;  // Notification: payload.data.record
  std::string device_id;  // Notification: the record's device_id when a text
};

// What the session reads of one text frame; not JSON, no usable event or no record: Other.
RealtimeFrame read_realtime_frame(std::string_view text);

// `text` with every "apikey=" value replaced by "***" (up to the next "&", blank or quote).
std::string scrub_realtime_text(std::string_view text);

}  // namespace hub::cloud
