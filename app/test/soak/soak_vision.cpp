/*
 * Provides two RTSP test cameras for the hub's vision detection and accounts for the events the
 * hub queued from them. register_for() puts the cameras into the fake cloud with settings that
 * make occlusion events frequent. During the soak watch() has to be called repeatedly, because it
 * remembers outbox entries that later disappear from the file. At the end collect() sets those
 * entries against the cloud's uploads, the outbox's drop file and the hub's log, obtains one fate
 * for each event from vision_fates, and adds the totals to the tally.
 */
#include "app/test/soak/soak_vision.hpp"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base/rfc3339.hpp"
#include "core/rt/process.hpp"

namespace hub::soak {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The cap's warning, then the entry id it dropped.
constexpr std::string_view kCapWarning = "vision detect: outbox 超上限，丢弃最旧非 P1 事件 ";

using Event = VisionCameras::Event;

// A field that is absent, null or not a string becomes an empty string instead of throwing. Outbox
// payloads and cloud uploads both pass through here, so their keys can be compared.
Event event_of(const json& payload) {
  auto text = [&](const char* name) {
    const auto it = payload.find(name);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return {text("event_id"), text("camera_id"), text("event_type"), text("lifecycle"),
          text("last_seen_at")};
}

std::vector<json> outbox_lines(const fs::path& outbox) {
  std::vector<json> out;
  std::ifstream in(outbox);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a half-written last line into a value that is no object, so
    // it is skipped and can be read whole at the next look. An outbox that does not exist gives an
    // empty list.
    json e = json::parse(line, nullptr, false);
    if (e.is_object() && e.contains("entry_id") && e["payload"].is_object()) {
      out.push_back(std::move(e));
    }
  }
  return out;
}

// Still queued: the lines of the outbox but those its drop file names (delivered or capped
// since the file was last rewritten).
std::set<std::string> pending_ids(const fs::path& outbox) {
  std::set<std::string> out;
  for (const json& e : outbox_lines(outbox)) out.insert(e.value("entry_id", ""));
  std::ifstream drops(outbox.string() + ".dropped");
  for (std::string line; std::getline(drops, line);) {
    // Each line of the drop file is a JSON string holding one entry id; anything else is ignored.
    const json id = json::parse(line, nullptr, false);
    if (id.is_string()) out.erase(id.get<std::string>());
  }
  return out;
}

// Entry ids the cap dropped, from hub.log and its older files.
std::set<std::string> capped_ids(const fs::path& log_dir) {
  std::set<std::string> out;
  // Reads hub.log and then hub.log.1 to hub.log.4. A file that is not there yields no lines, so
  // fewer older files do no harm.
  for (int i = 0; i <= 4; ++i) {
    std::ifstream in(log_dir / (i == 0 ? std::string("hub.log") : fmt::format("hub.log.{}", i)));
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(kCapWarning);
      if (at == std::string::npos) continue;
      std::string id = line.substr(at + kCapWarning.size());
      // Cuts the id at the first space or carriage return, so text that follows it on the line
      // does not become part of it.
      if (const auto end = id.find_first_of(" \r"); end != std::string::npos) id.resize(end);
      out.insert(id);
    }
  }
  return out;
}

// Each event the cloud's vision events were sent, with how many times.
std::map<std::string, SentVision> uploads(const hub::testing::FakeCloud& cloud) {
  std::map<std::string, SentVision> out;
  for (const auto& r : cloud.requests()) {
    if (r.method != "POST" || r.path() != "/rest/v1/vision_events") continue;
    const json body = json::parse(r.body, nullptr, false);
    // An upload may carry one event or an array of them; a single one is wrapped so that both take
    // the same path. A body that does not parse is wrapped too and then skipped as no object.
    for (const json& e : body.is_array() ? body : json::array({body})) {
      if (!e.is_object()) continue;
      const Event ev = event_of(e);
      // Only the first upload of a key stores its event and time of receipt; repeats just raise
      // the count. Three uploads of one key leave a count of 3 with the first time.
      SentVision& u = out.try_emplace(ev.key(), SentVision{ev, 0, r.received_at}).first->second;
      ++u.count;
    }
  }
  return out;
}

}  // namespace

VisionCameras::VisionCameras(boost::asio::any_io_executor ex, std::chrono::seconds phase) {
  for (int i = 0; i < 2; ++i) {
    cameras_.push_back(std::make_unique<hub::testing::RtspTestServer>(ex, std::nullopt, phase));
  }
}

// Port 0 marks a server that is not listening. The first such camera's error is returned, and an
// empty string means both are up.
std::string VisionCameras::error() const {
  for (const auto& c : cameras_) {
    if (c->port() == 0) return c->error();
  }
  return "";
}

// Has to be applied before the hub starts, since it reads its configuration then.
void VisionCameras::configure(hub::base::HubConfig& config) {
  config.vision.enabled = true;
  config.vision.ring_seconds = 120;
  config.vision.segment_seconds = 10;
}

void VisionCameras::register_for(hub::testing::FakeCloud& cloud, const std::string& hub_row) const {
  cloud.create_table("vision_warehouse_settings");
  cloud.create_table("vision_coverage");
  cloud.create_table("vision_events");
  // Makes a repeated upload meet the row already there. uploads() counts requests and not rows, so
  // the repeat still shows.
  cloud.set_unique("vision_events", {"organization_id", "event_id"});
  // Occlusion opens after its shortest persistence; every covered phase is an event of its own.
  const json detect = {
      {"detectors",
       {{"camera_occlusion",
         {{"duration_s", 10}, {"recovery_hold_s", 3}, {"aggregation_window_s", 0}}}}}};
  json rows = json::array();
  for (std::size_t i = 0; i < cameras_.size(); ++i) {
    // collect() builds the same names, vcam-1 and vcam-2, to enter its zero counts, so the two
    // formats must stay alike.
    rows.push_back({{"id", fmt::format("vcam-{}", i + 1)},
                    {"hub_id", hub_row},
                    {"organization_id", "org-soak"},
                    {"status", "registered"},
                    {"credential_set", false},
                    {"source_type", "rtsp"},
                    {"adapter_code", "generic_rtsp"},
                    {"source_ref", "rtsp://" + cameras_[i]->address()},
                    {"name", fmt::format("Dock {}", i + 1)},
                    {"warehouse_id", "wh-soak"},
                    {"detect_config", detect},
                    {"created_at", fmt::format("2026-01-01T00:00:0{}Z", i)}});
  }
  cloud.put_rows("vision_cameras", rows);
}

void VisionCameras::watch(const fs::path& outbox) {
  const auto now = Clock::now();
  // Limits the file reading to twice a second, however often the caller's loop comes by.
  if (now < next_look_) return;
  next_look_ = now + std::chrono::milliseconds(500);
  for (const json& e : outbox_lines(outbox)) {
    // Entries are never forgotten, so the count so far is the next one's order.
    const auto order = static_cast<long>(seen_.size());
    // An entry already known is left as it was, keeping its first order and time. The time stored
    // is that of the previous look, when the entry had not yet been seen.
    seen_.try_emplace(e.value("entry_id", ""), event_of(e["payload"]), order, last_look_);
  }
  last_look_ = now;
}

void VisionCameras::collect(const hub::testing::FakeCloud& cloud, const fs::path& outbox,
                            const fs::path& log_dir, std::chrono::system_clock::time_point after,
                            Tally& t) {
  // Clears the limit so that this last look really reads the outbox, even right after another.
  next_look_ = {};
  watch(outbox);
  const std::set<std::string> pending = pending_ids(outbox);
  const std::set<std::string> capped = capped_ids(log_dir);
  // The cloud is read after the outbox. An entry delivered between the two reads then shows up as
  // both pending and sent; the other way round it could appear in neither and pass for lost.
  const auto sent = uploads(cloud);

  // Every event queued, by entry id; those sent between two looks under their upload key.
  std::map<std::string, QueuedVision> raised = seen_;
  std::set<std::string> seen_keys;
  for (const auto& [id, q] : seen_) seen_keys.insert(q.event.key());
  for (const auto& [key, upload] : sent) {
    // The prefix keeps these made-up ids apart from real entry ids. Without them, an event queued
    // and delivered between two looks would be missing from the raised total.
    if (!seen_keys.contains(key)) raised.emplace("sent:" + key, QueuedVision{upload.event});
  }
  const auto fates = vision_fates(raised, sent, pending, capped);

  // The times are compared as text further down, which follows time order as long as both are
  // written in the same UTC form: "2026-01-01T00:09:00Z" sorts before "2026-01-01T00:10:00Z".
  const std::string late = hub::base::rfc3339_utc(after);
  std::vector<std::string> silent;  // cameras that no longer serve their stream
  for (const auto& c : cameras_) {
    // Probed before the tally is locked, because each probe may take up to 20 s and other threads
    // would wait for the mutex meanwhile.
    const auto probe =
        hub::rt::run_capture({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                              "stream=codec_name", "-of", "csv=p=0", "rtsp://" + c->address()},
                             std::chrono::seconds(20));
    if (!probe || !probe->status.success()) silent.push_back("vision camera " + c->address());
  }
  std::lock_guard lock(t.mu);
  for (const std::string& c : silent) t.notes.push_back(c + " no longer serves its stream");
  for (std::size_t i = 0; i < cameras_.size(); ++i) {
    // Adding zero creates the entry, so a camera that raised nothing is still reported and fails
    // the check for events after the faults.
    t.vision_opened[fmt::format("vcam-{}", i + 1)] += 0;
    t.vision_opened_late[fmt::format("vcam-{}", i + 1)] += 0;
  }
  for (const auto& [id, q] : raised) {
    const Event& e = q.event;
    ++t.vision_raised;
    if (e.type == "camera_occlusion" && e.lifecycle == "triggered") {
      ++t.vision_opened[e.camera];
      if (e.last_seen_at >= late) ++t.vision_opened_late[e.camera];  // opened after
    }
    // at() throws on an unknown id, so vision_fates must return a fate for everything in raised.
    switch (fates.at(id)) {
      case VisionFate::delivered:
        ++t.vision_delivered;
        // The first upload is the delivery itself, so a count of 3 adds 2 repeats.
        t.vision_again += sent.at(e.key()).count - 1;
        break;
      case VisionFate::pending:
        ++t.vision_pending;
        break;
      case VisionFate::capped:
        ++t.vision_capped;
        break;
      case VisionFate::replaced:  // a newer update took its place
        ++t.vision_replaced;
        break;
      case VisionFate::lost:
        ++t.vision_lost;
        break;
    }
  }
}

}  // namespace hub::soak
