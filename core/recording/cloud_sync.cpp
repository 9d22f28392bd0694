/*
 * Runs one pass that brings the local recording directory and its cloud tables into step. It lists
 * the segments, removes broken ones, publishes the index, asks which names are protected and
 * deletes by the retention plan, then reports the recorder status and serves fetch requests, key
 * frames and check plans. The order matters: nothing is deleted by retention until the protected
 * names are known, and the status goes out after the cleanup. The steps share the recorder state,
 * whose locks are held only for short updates, and a failed cloud step is logged without stopping
 * the later ones.
 */
#include "core/recording/cloud_sync.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/json_write.hpp"
#include "core/base/log.hpp"
#include "core/base/rfc3339.hpp"
#include "core/platform/http.hpp"
#include "core/recording/check_plans.hpp"
#include "core/recording/key_frame.hpp"
#include "core/recording/snapshot.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/call_stop.hpp"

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

// The names of `rows` that the cloud holds as protected.
void add_protected(const json& rows, std::unordered_set<std::string>& found) {
  if (!rows.is_array()) return;
  for (const json& row : rows) {
    if (!row.is_object()) continue;
    const auto p = row.find("protected");
    const auto name = row.find("file_name");
    // The name is taken only with a boolean true beside it; a null or a text "true" does not mark
    // a file as protected.
    if (p != row.end() && p->is_boolean() && p->get<bool>() && name != row.end() &&
        name->is_string()) {
      found.insert(name->get<std::string>());
    }
  }
}

using ProtectedNames = std::expected<std::unordered_set<std::string>, std::string>;

// The protected names of `usable`, asked for in batches one after another; the first failing
// batch ends it. Blocking.
ProtectedNames lookup_protected_now(const CratescopeClient& client,
                                    std::span<const SegmentFile> usable, std::stop_token stop) {
  std::unordered_set<std::string> found;
  for (std::size_t at = 0; at < usable.size(); at += kProtectedBatch) {
    // The last batch takes what is left: with a batch size of 100, 250 segments would go out as
    // 100, 100 and 50.
    const std::size_t n = std::min(kProtectedBatch, usable.size() - at);
    auto rows = cratescope_get_now(
        client, kSegmentsTable, protected_lookup_query(client.hub_id, usable.subspan(at, n)), stop);
    // The names found so far are thrown away with the failure. A partial set would make the
    // unasked files look unprotected to plan_retention, which could then delete them.
    if (!rows) return std::unexpected(std::move(rows.error()));
    add_protected(*rows, found);
  }
  return found;
}

// index starts out as success, so it also reads as success when there was nothing to send.
struct IndexAndLookup {
  std::vector<SegmentFile> usable;  // handed back
  std::expected<void, std::string> index;
  ProtectedNames protected_names;
};

// The segment index upsert, then the protected lookup: the pass awaits them one after the other
// anyway, so all of those requests go to one pool job instead of a hop to the pool and back
// for each of them. The segments go to the job and come back with the answers, since a
// cancelled wait leaves the job running on its own.
asio::awaitable<IndexAndLookup> publish_index_and_lookup(const CratescopeClient& client,
                                                         std::vector<SegmentFile> usable,
                                                         const base::CratescopeSection& section) {
  // The body is built before usable moves into the job. Without segments it stays empty, no upsert
  // is sent, and the lookup loop sends nothing either.
  std::optional<std::string> body;
  if (!usable.empty()) body = segment_index_body(client, usable, section);
  const rt::CallStop call({});
  // The job holds its own client, segments and body, so it does not reach into this coroutine's
  // frame if the wait has ended early.
  auto job = [client, usable = std::move(usable), body = std::move(body),
              stop = call.token()]() mutable {
    IndexAndLookup out{{}, {}, {}};
    if (body) {
      // A failed upsert is only recorded, and the lookup still runs, so retention does not depend
      // on the index having arrived.
      out.index = cratescope_upsert_text_now(client, kSegmentsTable, "hub_id,file_name",
                                             std::move(*body), stop);
    }
    out.protected_names = lookup_protected_now(client, usable, stop);
    // Only now may the segments move out, since the lookup above read them through a span.
    out.usable = std::move(usable);
    return out;
  };
  co_return co_await rt::spawn_blocking(*client.cloud.pool, std::move(job));
}

// Takes up to ten pending requests, oldest first, and writes done or failed back for each that it
// can read. A row without a text id or a valid captured_at is skipped and stays pending.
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
  // The directory is listed only when there is a request to serve, and once for the whole batch.
  auto listing = list_segments_on(client.cloud.pool, dir);
  const auto listed = co_await std::move(listing);
  const auto frames = usable_segments(listed, clock.system_now(), section.segment_seconds);
  for (const json& row : *rows) {
    if (!row.is_object()) continue;
    const auto id_at = row.find("id");
    if (id_at == row.end() || !id_at->is_string()) continue;
    const std::string id = id_at->get<std::string>();
    // A missing captured_at becomes a JSON null, which the parser answers with nullopt like any
    // other value that is no string.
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
        // done is written only after the upload succeeded, so image_path refers to a stored
        // object; otherwise the row takes the upload's error text.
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
  // Without a camera the member is left out instead of being sent as null.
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
    // A skipped file still bounds the one before it. With sizes 9000, 100 and 8000, rows are made
    // for the first and third, but the end of the first is worked out from the 100-byte file. The
    // segments must therefore be in time order.
    if (usable[i].size_bytes < kSmallSegment && !last) continue;
    const SegmentFile* next = last ? nullptr : &usable[i + 1];
    row(usable[i], segment_end_time(usable[i], next, section.segment_seconds));
  }
}

// Segment names are plain ASCII that needs neither checking nor escaping; anything else goes
// the general way.
void write_name(std::string& out, std::string_view name) {
  const bool plain = std::all_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    base::write_json_string(out, name);
    return;
  }
  out += '"';
  out += name;
  out += '"';
}

void write_time(std::string& out, SysTime t) {
  out += '"';
  base::write_rfc3339_utc(out, t);
  out += '"';
}

}  // namespace

// The same rows as segment_index_body, as a JSON value. Both use for_each_indexed and so pick the
// same files and ends, but the members are spelled out twice: a change to segment_row_json has to
// be made in segment_index_body too.
json segment_index_rows(const CratescopeClient& client, std::span<const SegmentFile> usable,
                        const base::CratescopeSection& section) {
  json rows = json::array();
  for_each_indexed(usable, section, [&](const SegmentFile& s, SysTime end) {
    rows.push_back(segment_row_json(client, s, end, section.camera_id));
  });
  return rows;
}

// Each row is head, end time, name, owner, size and start time. For hub "h", organization "o" and
// no camera, it reads
// {"end_at":"...","file_name":"a","hub_id":"h","organization_id":"o","size_bytes":5000,"start_at":"..."}.
std::string segment_index_body(const CratescopeClient& client, std::span<const SegmentFile> usable,
                               const base::CratescopeSection& section) {
  // Members in the byte order of their names, as dump_json writes the rows. What is the same
  // in every row is written once, so that a row costs its name, size and two times.
  std::string head = "{";
  if (section.camera_id) {
    head += "\"camera_id\":";
    base::write_json_string(head, *section.camera_id);
    head += ',';
  }
  // head stops inside the opened string of end_at; the loop writes the bare time and closes the
  // quote together with the file_name key.
  head += "\"end_at\":\"";
  std::string owner = ",\"hub_id\":";
  base::write_json_string(owner, client.hub_id);
  owner += ",\"organization_id\":";
  base::write_json_string(owner, client.organization_id());
  owner += ",\"size_bytes\":";

  std::string out;
  // The 128 bytes per row are an estimate for the name, the size and the two times; a longer row
  // only makes the string grow.
  out.reserve(usable.size() * (head.size() + owner.size() + 128));
  out += '[';
  for_each_indexed(usable, section, [&](const SegmentFile& s, SysTime end) {
    // More than the opening bracket means that a row has been written. The loop index would not
    // do, since small files are skipped.
    if (out.size() > 1) out += ',';
    out += head;
    base::write_rfc3339_utc(out, end);
    out += "\",\"file_name\":";
    write_name(out, s.file_name);
    out += owner;
    base::write_u64(out, s.size_bytes);
    out += ",\"start_at\":";
    write_time(out, s.start);
    out += '}';
  });
  out += ']';
  return out;
}

namespace {

// Two names "a" and "b" for hub "h" give
// ?hub_id=eq.h&file_name=in.(a,b)&select=file_name,protected. The commas between names are added
// raw, as they separate the list.
template <typename Name>
std::string lookup_query(std::string_view hub_id, std::size_t count, Name&& name) {
  std::string q = "?hub_id=eq." + http::encode_query_value(hub_id) + "&file_name=in.(";
  // Segment names are 23 bytes: the batch's query grows once.
  q.reserve(q.size() + count * 24 + 32);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) q += ',';
    http::append_query_value(q, name(i));
  }
  q += ")&select=file_name,protected";
  return q;
}

}  // namespace

std::string protected_lookup_query(std::string_view hub_id, std::span<const std::string> names) {
  return lookup_query(hub_id, names.size(),
                      [&](std::size_t i) -> const std::string& { return names[i]; });
}

std::string protected_lookup_query(std::string_view hub_id, std::span<const SegmentFile> segments) {
  return lookup_query(hub_id, segments.size(),
                      [&](std::size_t i) -> const std::string& { return segments[i].file_name; });
}

// recording is derived from state, so the two cannot disagree within a row. With no last segment
// the member is sent as an explicit null, not left out.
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

// The division drops the remainder: 5,368,709,120 bytes read as 5120 MB, and anything under
// 1,048,576 bytes as 0 MB.
std::string over_cap_protected_text(std::uint64_t protected_bytes) {
  return fmt::format(
      "受保护录像已超过本地磁盘上限（{} MB），请尽快调取到云端后处理，本机不会自动删除受保护录像",
      protected_bytes / 1'048'576);
}

// Organization "o" and id "k1" give "o/keyframes/k1.jpg". The name depends on these two alone, so
// a repeated request addresses the same object.
std::string key_frame_object_path(std::string_view organization_id, std::string_view id) {
  return http::encode_path_segment(organization_id) + "/keyframes/" +
         http::encode_path_segment(id) + ".jpg";
}

std::expected<void, std::string> delete_recording(const fs::path& dir,
                                                  const std::string& file_name) {
  const fs::path p = dir / file_name;
  // A file that is already gone counts as a failure too, with the system's text for it.
  if (::unlink(p.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// After the listing, each part either finishes or logs its failure and lets the next one run;
// whatever was left undone is tried again by a later pass.
asio::awaitable<void> sync_cratescope_cloud(const CratescopeClient& client,
                                            base::CratescopeSection section, CratescopeState& state,
                                            SyncEnv env) {
  rt::Clock& clock = *env.clock;
  const fs::path dir = segments_dir(section);
  // No full paths: this pass reads names, sizes and times only. Thousands of stats are work
  // for the blocking pool, not for an io thread.
  auto listing = [dir, pool = client.cloud.pool] { return list_segment_entries(dir, *pool); };
  std::vector<SegmentFile> usable =
      co_await rt::spawn_blocking(*client.cloud.pool, std::move(listing));
  // One reading serves both the deletion loop and the erase below. With two, a file could turn
  // broken in between and leave the list without a deletion having been tried.
  const SysTime now = clock.system_now();
  for (const SegmentFile& s : usable) {
    if (!is_broken_segment(s, now, section.segment_seconds)) continue;
    if (delete_recording(dir, s.file_name)) lg().info("cratescope: 清除残段文件 {}", s.file_name);
  }
  // What usable_segments keeps, without copying thousands of entries.
  std::erase_if(usable, [&](const SegmentFile& s) {
    return is_broken_segment(s, now, section.segment_seconds);
  });
  // This must come before the next step, which moves usable away.
  co_await refresh_storage_and_snapshot(dir, section, state, clock, usable);

  IndexAndLookup sent_index = co_await publish_index_and_lookup(client, std::move(usable), section);
  // The list returns from the pool job here, and plan_retention below needs it.
  usable = std::move(sent_index.usable);
  if (!sent_index.index) {
    lg().warn("cratescope: 片段清单同步失败（下轮重试）：{}", sent_index.index.error());
  }
  const ProtectedNames& protected_names = sent_index.protected_names;
  // Without the answer, protected files cannot be told from others, so retention deletes nothing
  // in this pass.
  if (!protected_names) {
    lg().warn("cratescope: 反查保护状态失败（本轮跳过清理）：{}", protected_names.error());
  } else {
    const RetentionPlan plan =
        plan_retention(usable, *protected_names, clock.system_now(), section.ring_hours,
                       disk_cap_bytes(section.disk_cap_gb), section.segment_seconds);
    {
      // The block releases the status lock before the files are deleted and before the refresh
      // that is also given the state.
      auto status = co_await state.status.write();
      status->over_cap_protected = plan.over_cap_protected;
      // An Error state keeps its own detail text; the flag is updated in either case, so it also
      // drops back to false.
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
      // The deletions made the first refresh stale. usable still names the deleted files, so it is
      // not passed this time; the pool is given instead.
      co_await refresh_storage_and_snapshot(dir, section, state, clock, client.cloud.pool);
    }
  }

  // Read after the cleanup, so the row carries the over-cap flag and detail set above.
  const RecorderStatus status = co_await read_cratescope_status(state);
  auto sent = co_await cratescope_upsert(client, std::string(kRecorderStatusTable), "hub_id",
                                         recorder_status_row(client, status, clock.system_now()));
  if (!sent) lg().warn("cratescope: 录像机状态同步失败（下轮重试）：{}", sent.error());

  // These three run after retention, so they work with the files that survived it. They run even
  // when the status upsert failed.
  co_await serve_fetch_requests(client, dir, section, env.fetch);
  co_await serve_key_frames(client, dir, section, clock);
  co_await run_check_plans(client, section, state, dir, clock);
}

// Parameters taken by value live in this coroutine's frame: the shared pointer keeps the state
// alive and client outlasts the pass, both of which sync_cratescope_cloud takes by reference.
asio::awaitable<void> run_cratescope_sync(CloudSyncTarget target, base::CratescopeSection section,
                                          std::shared_ptr<CratescopeState> state,
                                          asio::thread_pool& pool) {
  const CratescopeClient client =
      new_cratescope_client(target.supabase_url, target.supabase_anon_key, target.organization_id,
                            target.hub_row_id, pool);
  co_await sync_cratescope_cloud(client, std::move(section), *state);
}

}  // namespace hub::recording
