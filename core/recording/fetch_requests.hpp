#pragma once
// The cloud's requests for the video of a packing window: up to five queued rows of this hub
// claimed one by one, the covering segments uploaded (one as it is, several joined by ffmpeg
// without re-encoding), and the outcome written back on the row.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/config.hpp"
#include "core/recording/cratescope_client.hpp"
#include "core/rt/clock.hpp"

namespace hub::recording {

inline constexpr std::string_view kFetchRequestsTable = "pack_video_fetch_requests";
inline constexpr std::string_view kWindowsTable = "pack_video_windows";

// A stream copy of even a day of segments ends within minutes; longer means a hung child.
inline constexpr std::chrono::minutes kConcatLimit{20};

struct FetchEnv {
  rt::Clock* clock = &rt::system_clock();
  std::chrono::milliseconds concat_limit = kConcatLimit;
};

// "cratescope-concat-{key}.txt" and "cratescope-fetch-{key}.mp4" of a request id.
std::string concat_list_file_name(std::string_view request_id);
std::string joined_video_file_name(std::string_view request_id);

// "{org}/fetch/{id}.mp4", each id encoded as one path segment.
std::string fetch_object_path(std::string_view organization_id, std::string_view request_id);

// Never fails its caller: every failure is logged or written back onto its row.
boost::asio::awaitable<void> serve_fetch_requests(const CratescopeClient& client,
                                                  std::filesystem::path dir,
                                                  base::CratescopeSection section,
                                                  FetchEnv env = {});

}  // namespace hub::recording
