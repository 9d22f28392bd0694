#include "core/vision/detect_runtime.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/base/log.hpp"
#include "core/platform/fs.hpp"

namespace hub::vision {
namespace {

spdlog::logger& lg() { return log::get("vision_detect"); }

// Every edit of a pause file reads, changes and replaces it: without one lock across the three
// steps, two pauses at once keep only the later one. One lock for all runtimes of the process.
std::mutex& pause_file_mutex() {
  static std::mutex mu;
  return mu;
}

std::string camera_prefix(std::string_view camera_id) {
  std::string prefix(camera_id);
  prefix += '|';
  return prefix;
}

void write_paused(const DetectRuntime& runtime, const std::vector<std::string>& entries) {
  std::string text;
  try {
    text = nlohmann::json(entries).dump();
  } catch (const nlohmann::json::exception&) {
    return;  // a key that is not UTF-8: the old file stays
  }
  (void)platform::write_file_atomic(runtime.paused_path, text);
}

}  // namespace

std::shared_ptr<DetectRuntime> new_detect_runtime(const std::filesystem::path& dir,
                                                  std::shared_ptr<IngestState> ingest,
                                                  boost::asio::thread_pool* pool) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  std::filesystem::create_directories(dir / "clips", ignored);
  // Nothing writes here yet: what a killed write left (key frames, the outbox, the pause list,
  // concat lists) can go.
  for (const auto& d : {dir, dir / "clips"}) {
    if (auto removed = platform::remove_stale_temp_files_in(d); !removed) {
      lg().warn("leftover temp files in {} could not be removed: {}", d.string(), removed.error());
    }
  }
  return std::make_shared<DetectRuntime>(dir, std::move(ingest), load_outbox(dir, pool));
}

std::filesystem::path clips_dir(const DetectRuntime& runtime) {
  return runtime.detect_dir / "clips";
}

std::vector<std::string> load_paused_detectors(const DetectRuntime& runtime) {
  auto text = platform::read_file(runtime.paused_path);
  if (!text) return {};
  auto list = deserialize_string_list(*text);
  return list ? std::move(*list) : std::vector<std::string>{};
}

void save_paused_detectors(const DetectRuntime& runtime, const std::vector<std::string>& entries) {
  std::lock_guard lock(pause_file_mutex());
  write_paused(runtime, entries);
}

void pause_detector(const DetectRuntime& runtime, std::string_view key) {
  std::lock_guard lock(pause_file_mutex());
  std::vector<std::string> list = load_paused_detectors(runtime);
  if (std::ranges::find(list, key) != list.end()) return;
  list.emplace_back(key);
  write_paused(runtime, list);
}

std::vector<std::string> paused_for_camera(const DetectRuntime& runtime,
                                           std::string_view camera_id) {
  const std::string prefix = camera_prefix(camera_id);
  std::vector<std::string> out;
  for (std::string& e : load_paused_detectors(runtime)) {
    if (e.starts_with(prefix)) out.push_back(std::move(e));
  }
  return out;
}

void unpause_camera(const DetectRuntime& runtime, std::string_view camera_id) {
  const std::string prefix = camera_prefix(camera_id);
  std::lock_guard lock(pause_file_mutex());
  std::vector<std::string> list = load_paused_detectors(runtime);
  std::erase_if(list, [&](const std::string& e) { return e.starts_with(prefix); });
  write_paused(runtime, list);
}

boost::asio::awaitable<nlohmann::json> detect_status_json(DetectRuntime& runtime) {
  nlohmann::json saturation;
  {
    auto map = co_await runtime.saturation.write();
    saturation = camera_saturation_map_json(*map);
  }
  auto read_paused = [&runtime] { return nlohmann::json(load_paused_detectors(runtime)); };
  nlohmann::json paused = co_await detect_file_work(runtime, std::move(read_paused));
  std::size_t pending = 0;
  {
    // The count is all that is needed of the list: no copy.
    auto list = co_await runtime.outbox->entries.write();
    pending = list->size();
  }
  co_return nlohmann::json{
      {"saturation", std::move(saturation)},
      {"paused", std::move(paused)},
      {"outbox_pending", pending},
  };
}

}  // namespace hub::vision
