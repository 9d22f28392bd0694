#pragma once
// A bound hub's recording directory against the fake cloud: segments named in local time
// (TZ fixed to Asia/Shanghai, +08:00), real ffmpeg clips or sized stand-ins, and one pass.
#include <date/date.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/recording/cloud_sync.hpp"
#include "core/recording/cratescope_state.hpp"
#include "core/recording/test/file_times.hpp"
#include "core/rt/process.hpp"
#include "core/rt/runtime.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"

namespace hub::recording::test {

using namespace std::chrono_literals;

// "seg-{local start}.mp4" in +08:00.
inline std::string segment_name(SysTime start) {
  const auto local = std::chrono::floor<std::chrono::seconds>(start + 8h);
  return "seg-" + date::format("%Y%m%dT%H%M%S", local) + ".mp4";
}

// A real MP4 of `seconds` from ffmpeg's test source, made once per length.
inline const std::filesystem::path& real_clip(int seconds) {
  static hub::testing::TempDir dir;
  static std::map<int, std::filesystem::path> made;
  auto& p = made[seconds];
  if (p.empty()) {
    p = dir.path() / ("clip" + std::to_string(seconds) + ".mp4");
    const auto r = rt::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                    "-i", "testsrc=size=160x120:rate=10", "-t",
                                    std::to_string(seconds), "-c:v", "mpeg4", "-y", p.string()},
                                   std::chrono::seconds(60));
    EXPECT_TRUE(r && r->status.success()) << "ffmpeg could not make a clip";
  }
  return p;
}

// ffprobe's duration of a file, in seconds; negative when it cannot tell.
inline double probe_duration(const std::filesystem::path& p) {
  const auto r = rt::run_capture({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                  "-of", "default=nw=1:nk=1", p.string()},
                                 std::chrono::seconds(30));
  if (!r || !r->status.success()) return -1;
  return std::stod(r->out);
}

class SyncFixture : public ::testing::Test {
 protected:
  SyncFixture() {
    env_.set("TZ", "Asia/Shanghai");
    testing::create_recording_tables(fake_);
    section_.enabled = true;
    section_.segments_dir = dir_.path().string();
    section_.segment_seconds = 60;
    section_.camera_id = "cam-1";
  }

  std::filesystem::path dir() const { return dir_.path(); }

  // A segment started `age` ago, of `size` bytes (sparse), last written `written` after start.
  std::string sized(std::chrono::seconds age, std::uint64_t size,
                    std::chrono::seconds written = 60s) {
    const SysTime start = std::chrono::floor<std::chrono::seconds>(now_ - age);
    const std::string name = segment_name(start);
    const auto p = dir() / name;
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    set_mtime(p, start + written);
    return name;
  }
  // A copy of a real clip as a segment started `age` ago.
  std::string real(std::chrono::seconds age, int clip_seconds = 2,
                   std::chrono::seconds written = 60s) {
    const SysTime start = std::chrono::floor<std::chrono::seconds>(now_ - age);
    const std::string name = segment_name(start);
    std::filesystem::copy_file(real_clip(clip_seconds), dir() / name);
    set_mtime(dir() / name, start + written);
    return name;
  }
  static void set_mtime(const std::filesystem::path& p, SysTime t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(ns.count() / 1'000'000'000),
                                static_cast<long>(ns.count() % 1'000'000'000)}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir() / name); }

  void pass() { runtime_.block_on(sync_cratescope_cloud(client_, section_, *state_, sync_env_)); }

  // The requests whose target starts with `prefix`.
  std::vector<testing::FakeRequest> sent(std::string_view method, std::string_view prefix) const {
    std::vector<testing::FakeRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.method == method && r.target.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

  hub::testing::ScopedEnv env_;
  hub::testing::TempDir dir_;
  testing::FakeCloud fake_;
  rt::Runtime runtime_{2, 2};
  CratescopeClient client_ = new_cratescope_client(
      fake_.base_url(), base::Secret("anon-1"), "org-1", "hub-1",
      platform::http::Client::create_trusting_only(fake_.ca_pem()), runtime_.blocking_pool());
  std::shared_ptr<CratescopeState> state_ = new_cratescope_state();
  base::CratescopeSection section_ = base::default_cratescope_section();
  SyncEnv sync_env_;
  SysTime now_ = std::chrono::system_clock::now();
  testing::LogCapture log_{"recording"};
};

}  // namespace hub::recording::test
