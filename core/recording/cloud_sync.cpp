#include "core/recording/cloud_sync.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/json_write.hpp"
#include "core/base/log.hpp"
#include "core/base/rfc3339.hpp"
#include "core/platform/http.hpp"
#include "core/recording/check_plans.hpp"
#include "core/recording/key_frame.hpp"
#include "core/recording/snapshot.hpp"

namespace hub::recording {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = platform::http;
using nlohmann::json;

spdlog::logger& lg() { return log::get("recording"); }

constexpr std::uint64_t kSmallSegment = 4096;
constexpr std::string_view kKeyFrameGone =
    "这个时刻的录像片段已不在本机（可能已被清理），无法生成关键帧";

// The protected names of `names`, asked for in batches; the first failing batch ends it.
asio::awaitable<std::expected<std::unordered_set<std::string>, std::string>> lookup_protected(
    const CratescopeClient& client, std::vector<std::string> names) {
  std::unordered_set<std::string> found;
  for (std::size_t at = 0; at < names.size(); at += kProtectedBatch) {
    const std::size_t n = std::min(kProtectedBatch, names.size() - at);
    const std::span<const std::string> batch(names.data() + at, n);
    auto rows = co_await cratescope_rest_request(
        client, http::Method::Get, std::string(kSegmentsTable),
        protected_lookup_query(client.hub_id, batch), std::nullopt, std::nullopt);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    if (!rows->is_array()) continue;
    for (const json& row : *rows) {
      if (!row.is_object()) continue;
      const auto p = row.find("protected");
      const auto name = row.find("file_name");
      if (p != row.end() && p->is_boolean() && p->get<bool>() && name != row.end() &&
          name->is_string()) {
        found.insert(name->get<std::string>());
      }
    }
  }
  co_return found;
}

asio::awaitable<void> serve_key_frames(const CratescopeClient& client, const fs::path& dir,
                                       const base::CratescopeSection& section, rt::Clock& clock) {
  const std::string query = "?hub_id=eq." + http::encode_query_value(client.hub_id) +
                            "&status=eq.pending&order=created_at.asc&limit=10"
                            "&select=id,captured_at,organization_id";
  auto rows = co_await cratescope_rest_request(
      client, http::Method::Get, std::string(kKeyFramesTable), query, std::nullopt, std::nullopt);
  if (!rows) {
    lg().warn("cratescope: 拉取关键帧待办失败：{}", rows.error());
    co_return;
  }
  if (!rows->is_array() || rows->empty()) co_return;
  const auto frames =
      usable_segments(list_segments(dir), clock.system_now(), section.segment_seconds);
  for (const json& row : *rows) {
    if (!row.is_object()) continue;
    const auto id_at = row.find("id");
    if (id_at == row.end() || !id_at->is_string()) continue;
    const std::string id = id_at->get<std::string>();
    const auto at = parse_rfc3339_value(row.value("captured_at", json()));
    if (!at) continue;
    const auto org_at = row.find("organization_id");
    const std::string org = org_at != row.end() && org_at->is_string() ? org_at->get<std::string>()
                                                                       : client.organization_id();
    json body;
    const auto found = locate_segment_at(frames, *at, section.segment_seconds);
    if (!found) {
      body = {{"status", "failed"}, {"error", kKeyFrameGone}};
    } else {
      auto jpeg = co_await extract_key_frame(found->first.path.string(), id, found->second);
      if (!jpeg) {
        body = {{"status", "failed"}, {"error", jpeg.error()}};
      } else {
        const std::string path = key_frame_object_path(org, id);
        auto sent =
            co_await cratescope_storage_upload(client, path, "image/jpeg", std::move(*jpeg));
        body = sent ? json{{"status", "done"}, {"image_path", path}}
                    : json{{"status", "failed"}, {"error", sent.error()}};
      }
    }
    auto back =
        co_await cratescope_rest_request(client, http::Method::Patch, std::string(kKeyFramesTable),
                                         "?id=eq." + http::encode_query_value(id),
                                         std::string("return=representation"), std::move(body));
    if (!back) lg().warn("cratescope: 回写关键帧 {} 状态失败：{}", id, back.error());
  }
}

}  // namespace

std::optional<SysTime> parse_rfc3339_value(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto t = base::parse_rfc3339(value.get_ref<const std::string&>());
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<SysTime::duration>(t->instant);
}

json segment_row_json(const CratescopeClient& client, const SegmentFile& segment, SysTime end,
                      const std::optional<std::string>& camera_id) {
  json row = {{"organization_id", client.organization_id()},
              {"hub_id", client.hub_id},
              {"file_name", segment.file_name},
              {"start_at", base::rfc3339_utc(segment.start)},
              {"end_at", base::rfc3339_utc(end)},
              {"size_bytes", segment.size_bytes}};
  if (camera_id) row["camera_id"] = *camera_id;
  return row;
}

namespace {

// The indexed segments with their ends: a file under 4096 bytes only when it is the newest.
template <typename F>
void for_each_indexed(std::span<const SegmentFile> usable, const base::CratescopeSection& section,
                      F&& row) {
  for (std::size_t i = 0; i < usable.size(); ++i) {
    const bool last = i + 1 == usable.size();
    if (usable[i].size_bytes < kSmallSegment && !last) continue;
    const SegmentFile* next = last ? nullptr : &usable[i + 1];
    row(usable[i], segment_end_time(usable[i], next, section.segment_seconds));
  }
}

void write_time(std::string& out, SysTime t) {
  out += '"';
  base::write_rfc3339_utc(out, t);
  out += '"';
}

}  // namespace

json segment_index_rows(const CratescopeClient& client, std::span<const SegmentFile> usable,
                        const base::CratescopeSection& section) {
  json rows = json::array();
  for_each_indexed(usable, section, [&](const SegmentFile& s, SysTime end) {
    rows.push_back(segment_row_json(client, s, end, section.camera_id));
  });
  return rows;
}

std::string segment_index_body(const CratescopeClient& client, std::span<const SegmentFile> usable,
                               const base::CratescopeSection& section) {
  std::string out;
  out.reserve(usable.size() * 256);
  base::JsonArrayWriter rows(out);
  rows.begin();
  for_each_indexed(usable, section, [&](const SegmentFile& s, SysTime end) {
    rows.item();
    // Members in the byte order of their names, as dump_json writes the rows.
    base::JsonObjectWriter row(out);
    row.begin();
    if (section.camera_id) base::write_json_string(row.key("camera_id"), *section.camera_id);
    write_time(row.key("end_at"), end);
    base::write_json_string(row.key("file_name"), s.file_name);
    base::write_json_string(row.key("hub_id"), client.hub_id);
    base::write_json_string(row.key("organization_id"), client.organization_id());
    base::write_u64(row.key("size_bytes"), s.size_bytes);
    write_time(row.key("start_at"), s.start);
    row.end();
  });
  rows.end();
  return out;
}

std::string protected_lookup_query(std::string_view hub_id, std::span<const std::string> names) {
  std::string q = "?hub_id=eq." + http::encode_query_value(hub_id) + "&file_name=in.(";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) q += ',';
    q += http::encode_query_value(names[i]);
  }
  q += ")&select=file_name,protected";
  return q;
}

json recorder_status_row(const CratescopeClient& client, const RecorderStatus& status,
                         SysTime now) {
  return {{"hub_id", client.hub_id},
          {"organization_id", client.organization_id()},
          {"state", recorder_state_text(status.state)},
          {"recording", status.state == RecorderState::Recording},
          {"last_segment_at",
           status.last_segment_at ? json(base::rfc3339_utc(*status.last_segment_at)) : json()},
          {"disk_used_bytes", status.disk_used_bytes},
          {"disk_cap_bytes", status.disk_cap_bytes},
          {"over_cap_protected", status.over_cap_protected},
          {"detail", status.detail},
          {"updated_at", base::rfc3339_utc(now)}};
}

std::string over_cap_protected_text(std::uint64_t protected_bytes) {
  return fmt::format(
      "受保护录像已超过本地磁盘上限（{} MB），请尽快调取到云端后处理，本机不会自动删除受保护录像",
      protected_bytes / 1'048'576);
}

std::string key_frame_object_path(std::string_view organization_id, std::string_view id) {
  return http::encode_path_segment(organization_id) + "/keyframes/" +
         http::encode_path_segment(id) + ".jpg";
}

std::expected<void, std::string> delete_recording(const fs::path& dir,
                                                  const std::string& file_name) {
  const fs::path p = dir / file_name;
  if (::unlink(p.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

asio::awaitable<void> sync_cratescope_cloud(const CratescopeClient& client,
                                            base::CratescopeSection section, CratescopeState& state,
                                            SyncEnv env) {
  rt::Clock& clock = *env.clock;
  const fs::path dir = segments_dir(section);
  std::vector<SegmentFile> usable = list_segments(dir);
  const SysTime now = clock.system_now();
  for (const SegmentFile& s : usable) {
    if (!is_broken_segment(s, now, section.segment_seconds)) continue;
    if (delete_recording(dir, s.file_name)) lg().info("cratescope: 清除残段文件 {}", s.file_name);
  }
  // What usable_segments keeps, without copying thousands of entries.
  std::erase_if(usable, [&](const SegmentFile& s) {
    return is_broken_segment(s, now, section.segment_seconds);
  });
  co_await refresh_storage_and_snapshot(dir, section, state, clock, usable);

  if (!usable.empty()) {
    auto sent =
        co_await cratescope_upsert_text(client, std::string(kSegmentsTable), "hub_id,file_name",
                                        segment_index_body(client, usable, section));
    if (!sent) lg().warn("cratescope: 片段清单同步失败（下轮重试）：{}", sent.error());
  }

  std::vector<std::string> names;
  names.reserve(usable.size());
  for (const SegmentFile& s : usable) names.push_back(s.file_name);
  auto protected_names = co_await lookup_protected(client, std::move(names));
  if (!protected_names) {
    lg().warn("cratescope: 反查保护状态失败（本轮跳过清理）：{}", protected_names.error());
  } else {
    const RetentionPlan plan =
        plan_retention(usable, *protected_names, clock.system_now(), section.ring_hours,
                       disk_cap_bytes(section.disk_cap_gb), section.segment_seconds);
    {
      auto status = co_await state.status.write();
      status->over_cap_protected = plan.over_cap_protected;
      if (plan.over_cap_protected && status->state != RecorderState::Error) {
        status->detail = over_cap_protected_text(plan.protected_bytes);
      }
    }
    for (const std::string& name : plan.delete_names) {
      auto gone = delete_recording(dir, name);
      if (!gone) lg().warn("cratescope: 清理片段 {} 失败：{}", name, gone.error());
    }
    if (!plan.delete_names.empty()) {
      lg().info("cratescope: 本地清理删除 {} 个过期片段", plan.delete_names.size());
      co_await refresh_storage_and_snapshot(dir, section, state, clock);
    }
  }

  const RecorderStatus status = co_await read_cratescope_status(state);
  auto sent = co_await cratescope_upsert(client, std::string(kRecorderStatusTable), "hub_id",
                                         recorder_status_row(client, status, clock.system_now()));
  if (!sent) lg().warn("cratescope: 录像机状态同步失败（下轮重试）：{}", sent.error());

  co_await serve_fetch_requests(client, dir, section, env.fetch);
  co_await serve_key_frames(client, dir, section, clock);
  co_await run_check_plans(client, section, state, dir, clock);
}

asio::awaitable<void> run_cratescope_sync(CloudSyncTarget target, base::CratescopeSection section,
                                          std::shared_ptr<CratescopeState> state,
                                          asio::thread_pool& pool) {
  const CratescopeClient client =
      new_cratescope_client(target.supabase_url, target.supabase_anon_key, target.organization_id,
                            target.hub_row_id, pool);
  co_await sync_cratescope_cloud(client, std::move(section), *state);
}

}  // namespace hub::recording
