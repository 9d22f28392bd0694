/*
 * Sends the queued vision events to the cloud in one pass over a snapshot of the outbox. Each
 * entry's pictures go to storage first and its row is upserted last, with the stored object paths
 * written into a copy of the payload. A failure is recorded for its entry and the pass goes on
 * with the next. At the end the delivered entries leave the outbox, while the failed ones stay for
 * a later pass with one more attempt counted and a mark that they are late.
 */
#include "core/vision/event_upload.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "core/base/log.hpp"
#include "core/cloud/ledger_texts.hpp"
#include "core/platform/fs.hpp"
#include "core/platform/http.hpp"
#include "core/vision/cloud_vision_texts.hpp"
#include "core/vision/outbox_record.hpp"

namespace hub::vision {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kEventsTable = "vision_events";
constexpr std::string_view kConflictColumns = "organization_id,event_id";
constexpr std::string_view kJpeg = "image/jpeg";

spdlog::logger& lg() { return log::get(cloud::kCloudLogTarget); }

std::string object_segment(std::string_view part) {
  // Percent-encoding normally leaves dots as they are, so these two would act as steps within the
  // path instead of as names.
  if (part == "." || part == "..") return "unknown";
  return platform::http::encode_path_segment(part);
}

// The whole file, or none when it is missing (no log) or unreadable (logged with `text`).
std::optional<std::string> read_keyframe(const fs::path& path, std::string_view text) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // The status call sets `ec` for a missing file too, which ends here quietly; the event can still
  // be sent without its picture.
  if (ec) return std::nullopt;
  auto bytes = platform::read_file(path);
  if (!bytes) {
    lg().warn(fmt::runtime(text), bytes.error());
    return std::nullopt;
  }
  return std::move(*bytes);
}

using IdSet = std::set<std::string, std::less<>>;

IdSet id_set(std::vector<std::string> ids) {
  return IdSet(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

struct PassResult {
  std::vector<std::string> uploaded;
  std::vector<std::string> failed;
  std::optional<std::string> first_error;

  void fail(const std::string& entry_id, std::string error) {
    if (!first_error) first_error = std::move(error);
    failed.push_back(entry_id);
  }
};

// One entry: key frames, then the upsert. The additions go into a copy of the payload only.
asio::awaitable<void> deliver(const DetectionOutbox& outbox, const cloud::CloudClient& client,
                              const std::string& organization_id, const OutboxEntry& entry,
                              PassResult& result) {
  json payload = entry.payload;
  const std::string event_id = outbox_event_id(payload);

  std::map<std::string, std::string> keyframes;
  for (auto& [role, path] : outbox_extra_keyframe_paths(outbox.dir, entry)) {
    auto read = [path] { return read_keyframe(path, kExtraKeyframeUnreadable); };
    auto bytes = co_await outbox_file_work(outbox, std::move(read));
    // An extra frame that cannot be read or sent is left out and the event goes on; only roles
    // that reached storage enter the map.
    if (!bytes) continue;
    std::string object = vision_object_path(organization_id, event_id, role + ".jpg");
    auto sent =
        co_await cloud::storage_upload(client, object, std::string(kJpeg), std::move(*bytes));
    if (sent) keyframes[role] = std::move(object);
  }
  if (!keyframes.empty() && payload.is_object()) {
    if (!payload.contains("detail")) payload["detail"] = json::object();
    // A `detail` of another kind is the detector's own: the map is dropped, not forced in.
    if (json& detail = payload["detail"]; detail.is_object()) detail["keyframes"] = keyframes;
  }

  if (auto path = outbox_keyframe_path(outbox.dir, entry)) {
    auto read = [p = *path] { return read_keyframe(p, kKeyframeUnreadable); };
    auto bytes = co_await outbox_file_work(outbox, std::move(read));
    if (bytes) {
      std::string object = vision_object_path(organization_id, event_id, "keyframe.jpg");
      auto sent =
          co_await cloud::storage_upload(client, object, std::string(kJpeg), std::move(*bytes));
      // Unlike an extra frame, a main key frame that was read but not stored fails the entry
      // before the upsert, so a later pass sends the whole entry again, extra frames included. A
      // missing or unreadable file does not block the event.
      if (!sent) {
        result.fail(entry.entry_id, std::move(sent.error()));
        co_return;
      }
      if (payload.is_object()) payload["keyframe_ref"] = std::move(object);
    }
  }

  // The row comes after the pictures, so the paths put into it above name objects already stored.
  auto upserted = co_await cloud::rest_upsert(client, std::string(kEventsTable),
                                              std::string(kConflictColumns), std::move(payload));
  if (upserted) {
    result.uploaded.push_back(entry.entry_id);
  } else {
    result.fail(entry.entry_id, std::move(upserted.error()));
  }
}

}  // namespace

std::string vision_object_path(std::string_view organization_id, std::string_view event_id,
                               std::string_view file_name) {
  return "vision/" + object_segment(organization_id) + "/" + object_segment(event_id) + "/" +
         object_segment(file_name);
}

asio::awaitable<void> outbox_remove_uploaded(DetectionOutbox& outbox,
                                             std::vector<std::string> ids) {
  const IdSet wanted = id_set(std::move(ids));
  // The guard is held until the commit has finished. Entries queued since the snapshot are not in
  // `wanted` and stay.
  auto list = co_await outbox.entries.write();
  std::vector<OutboxEntry> removed;
  std::vector<OutboxEntry> remaining;
  for (OutboxEntry& e : *list) {
    (wanted.contains(e.entry_id) ? removed : remaining).push_back(std::move(e));
  }
  *list = std::move(remaining);
  // Files are deleted only under plain names, and not while another entry still names them.
  // Once a pass: outbox.jsonl is written whole, so after an upload it names no leaver.
  OutboxChange change;
  change.removed = std::move(removed);
  change.changed_in_place = true;
  co_await outbox_commit(outbox, *list, std::move(change));
}

asio::awaitable<void> outbox_mark_failed(DetectionOutbox& outbox, std::vector<std::string> ids) {
  const IdSet wanted = id_set(std::move(ids));
  auto list = co_await outbox.entries.write();
  for (OutboxEntry& e : *list) {
    if (!wanted.contains(e.entry_id)) continue;
    // Stops at the maximum instead of wrapping to 0.
    if (e.attempts < std::numeric_limits<std::uint32_t>::max()) ++e.attempts;
    // Set on the outbox entry itself, so the next deliver copies the mark into the row it sends.
    if (e.payload.is_object()) e.payload["delayed"] = true;
  }
  OutboxChange change;
  change.changed_in_place = true;
  co_await outbox_commit(outbox, *list, std::move(change));
}

asio::awaitable<void> upload_vision_events(std::shared_ptr<DetectRuntime> runtime,
                                           cloud::CloudClient client, cloud::CloudContext ctx) {
  DetectionOutbox& outbox = *runtime->outbox;
  // A copy, so the uploads do not work on the live list; entries added meanwhile wait for a later
  // pass.
  const std::vector<OutboxEntry> snapshot = co_await outbox_snapshot(outbox);
  if (snapshot.empty()) co_return;

  PassResult result;
  for (const OutboxEntry& entry : snapshot) {
    co_await deliver(outbox, client, ctx.organization_id, entry, result);
  }
  // Delivered entries are still queued until this step, so a stop before it sends them again; the
  // upsert's conflict columns then point to the same organization and event.
  if (!result.uploaded.empty()) co_await outbox_remove_uploaded(outbox, result.uploaded);
  if (!result.failed.empty()) {
    co_await outbox_mark_failed(outbox, result.failed);
    lg().warn(fmt::runtime(kEventUploadSummary), result.uploaded.size(), result.failed.size(),
              result.first_error.value_or(""));
  }
}

}  // namespace hub::vision
