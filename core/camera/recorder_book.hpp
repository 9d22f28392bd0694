#pragma once
// Which cameras behind each network video recorder are offline and since when, and the quorum
// that judges the recorder itself down. Plain data; the caller holds the book's lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hub::vision {

using BookInstant = std::chrono::system_clock::time_point;  // UTC

// Keyed by the book key: the organization id, "|" and the camera's nvr_key.
struct NvrBook {
  std::map<std::string, std::map<std::string, BookInstant>, std::less<>> offline_since;
  std::map<std::string, std::uint64_t, std::less<>> expected_cameras;
  std::map<std::string, BookInstant, std::less<>> cluster_start;
};

std::string make_nvr_book_key(std::string_view organization_id, std::string_view nvr_key);

void set_nvr_camera_count(NvrBook& book, std::string_view key, std::uint64_t count);

// Records the camera's verdict; true when the recorder counts as offline.
bool nvr_camera_status(NvrBook& book, std::string_view key, std::string_view camera_id,
                       bool offline, BookInstant now);

bool recent_signal_quorum(const NvrBook& book, std::string_view key);

std::vector<std::string> nvr_offline_members(const NvrBook& book, std::string_view key);

// A camera that is gone: leaves every key as if it had come back online there. Returns how
// many keys held it.
std::size_t remove_nvr_camera(NvrBook& book, std::string_view camera_id);

}  // namespace hub::vision
