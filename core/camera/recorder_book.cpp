#include "core/camera/recorder_book.hpp"

#include <algorithm>

namespace hub::vision {
namespace {

constexpr std::int64_t kClusterSeconds = 60;

std::int64_t whole_seconds_after(BookInstant earlier, BookInstant later) {
  return std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count();
}

template <class Map>
auto& entry(Map& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), typename Map::mapped_type{}).first;
  return it->second;
}

// The camera is back (or gone) under one key: the outage start follows the remaining cameras.
void mark_online(NvrBook& book, std::string_view key, std::map<std::string, BookInstant>& members,
                 std::string_view camera_id) {
  if (auto it = members.find(std::string(camera_id)); it != members.end()) members.erase(it);
  auto start = book.cluster_start.find(key);
  if (members.empty()) {
    if (start != book.cluster_start.end()) book.cluster_start.erase(start);
    return;
  }
  if (start == book.cluster_start.end()) return;
  const bool all_late = std::ranges::all_of(members, [&](const auto& m) {
    return whole_seconds_after(start->second, m.second) > kClusterSeconds;
  });
  if (all_late) {
    start->second =
        std::ranges::min_element(members, {}, [](const auto& m) { return m.second; })->second;
  }
}

}  // namespace

std::string make_nvr_book_key(std::string_view organization_id, std::string_view nvr_key) {
  std::string key(organization_id);
  key.append("|").append(nvr_key);
  return key;
}

void set_nvr_camera_count(NvrBook& book, std::string_view key, std::uint64_t count) {
  entry(book.expected_cameras, key) = count;
}

bool nvr_camera_status(NvrBook& book, std::string_view key, std::string_view camera_id,
                       bool offline, BookInstant now) {
  auto& members = entry(book.offline_since, key);
  if (offline) {
    if (members.empty()) entry(book.cluster_start, key) = now;
    members.try_emplace(std::string(camera_id), now);
  } else {
    mark_online(book, key, members, camera_id);
  }
  return recent_signal_quorum(book, key);
}

bool recent_signal_quorum(const NvrBook& book, std::string_view key) {
  std::uint64_t c = 0;
  if (auto members = book.offline_since.find(key); members != book.offline_since.end()) {
    if (auto start = book.cluster_start.find(key); start != book.cluster_start.end()) {
      c = static_cast<std::uint64_t>(std::ranges::count_if(members->second, [&](const auto& m) {
        return whole_seconds_after(start->second, m.second) <= kClusterSeconds;
      }));
    } else {
      c = members->second.size();
    }
  }
  if (c >= 3) return true;
  const auto w = book.expected_cameras.find(key);
  if (w == book.expected_cameras.end() || w->second < 2) return false;
  return 2 * c >= w->second;
}

std::vector<std::string> nvr_offline_members(const NvrBook& book, std::string_view key) {
  std::vector<std::string> out;
  if (auto members = book.offline_since.find(key); members != book.offline_since.end())
    for (const auto& [camera, since] : members->second) out.push_back(camera);
  return out;
}

std::size_t remove_nvr_camera(NvrBook& book, std::string_view camera_id) {
  std::size_t held = 0;
  for (auto& [key, members] : book.offline_since) {
    if (!members.contains(std::string(camera_id))) continue;
    ++held;
    mark_online(book, key, members, camera_id);
  }
  return held;
}

}  // namespace hub::vision
