#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config_file.hpp"
#include "core/camera/ingest_state.hpp"
#include "core/platform/fs.hpp"
#include "core/rt/runtime.hpp"
#include "core/vision/detect_runtime.hpp"
#include "testing/file_size_limit.hpp"
#include "testing/temp_env.hpp"

namespace hub::vision {
namespace {

namespace fs = std::filesystem;

TEST(IngestState, TakesTheVisionSectionAndCreatesNothing) {
  hub::testing::TempHome home;
  base::HubConfig config;
  config.vision.enabled = true;
  config.vision.ring_seconds = 900;
  config.vision.segment_seconds = 30;
  config.vision.dev_sources_enabled = false;
  auto ingest = new_ingest_state(config);
  {
    auto ring = ingest->ring.read_blocking();
    EXPECT_EQ(ring->ring_dir, base::hub_data_dir() / "vision-ring");
    EXPECT_EQ(ring->ring_seconds, 900);
    EXPECT_EQ(ring->segment_seconds, 30u);
  }
  EXPECT_TRUE(ingest->enabled);
  EXPECT_FALSE(ingest->dev_sources_enabled);
  EXPECT_FALSE(fs::exists(base::hub_data_dir()));
}

TEST(DetectRuntime, CreatesItsFoldersAndSetsThePausePath) {
  hub::testing::TempHome home;
  const fs::path dir = home.root() / "a" / "vision-detect";
  auto ingest = new_ingest_state(base::HubConfig{});
  auto rt = new_detect_runtime(dir, ingest);
  EXPECT_TRUE(fs::is_directory(dir / "clips"));
  EXPECT_EQ(rt->paused_path, dir / "detect-paused.json");
  EXPECT_EQ(rt->ingest, ingest);
  EXPECT_TRUE(rt->saturation.read_blocking()->empty());
  EXPECT_TRUE(rt->outbox->entries.read_blocking()->empty());
  EXPECT_EQ(rt->outbox->dir, dir);
  EXPECT_EQ(clips_dir(*rt), dir / "clips");
  EXPECT_TRUE(load_paused_detectors(*rt).empty());
}

TEST(DetectRuntime, AFolderThatCannotBeMadeIsNoFailure) {
  hub::testing::TempHome home;
  const fs::path blocker = home.root() / "file";
  std::ofstream(blocker) << "a file where the folder must be";
  auto rt = new_detect_runtime(blocker / "vision-detect", new_ingest_state(base::HubConfig{}));
  EXPECT_EQ(rt->paused_path, blocker / "vision-detect" / "detect-paused.json");
  EXPECT_TRUE(fs::is_regular_file(blocker));
}

class PauseList : public ::testing::Test {
 protected:
  std::string file() const {
    auto text = platform::read_file(rt_->paused_path);
    return text ? *text : std::string("<none>");
  }
  void write(std::string_view text) const {
    std::ofstream(rt_->paused_path, std::ios::binary) << text;
  }

  hub::testing::TempDir tmp_;
  std::shared_ptr<DetectRuntime> rt_ =
      new_detect_runtime(tmp_.path() / "vision-detect", new_ingest_state(base::HubConfig{}));
};

TEST_F(PauseList, WhatIsNotAnArrayOfStringsReadsEmptyAndIsReplaced) {
  const char* texts[] = {"{}", "[1,2]", "", "[\"a\",", "[\"a\",3]", "\"a\"", "null"};
  for (const char* text : texts) {
    write(text);
    EXPECT_TRUE(load_paused_detectors(*rt_).empty()) << text;
    pause_detector(*rt_, "cam-7|camera_occlusion");
    EXPECT_EQ(file(), R"(["cam-7|camera_occlusion"])") << text;
  }
  std::filesystem::remove(rt_->paused_path);
  EXPECT_TRUE(load_paused_detectors(*rt_).empty());
}

TEST_F(PauseList, PausesInOrderOnceEach) {
  pause_detector(*rt_, "cam-1|camera_offline");
  pause_detector(*rt_, "cam-10|camera_offline");
  pause_detector(*rt_, "摄像头-2|dock_door_open");
  EXPECT_EQ(file(),
            R"(["cam-1|camera_offline","cam-10|camera_offline","摄像头-2|dock_door_open"])");
  // Pausing again leaves the file untouched (its blanks show that it was not rewritten).
  write(R"([ "cam-1|camera_offline", "cam-10|camera_offline" ])");
  pause_detector(*rt_, "cam-1|camera_offline");
  EXPECT_EQ(file(), R"([ "cam-1|camera_offline", "cam-10|camera_offline" ])");
}

TEST_F(PauseList, ACameraGetsOnlyItsOwnWholeEntries) {
  save_paused_detectors(*rt_, {"cam-10|camera_offline", "cam-1|camera_offline", "cam-1",
                               "cam-1|intrusion", "xcam-1|intrusion"});
  EXPECT_EQ(paused_for_camera(*rt_, "cam-1"),
            (std::vector<std::string>{"cam-1|camera_offline", "cam-1|intrusion"}));
  EXPECT_TRUE(paused_for_camera(*rt_, "cam-2").empty());

  unpause_camera(*rt_, "cam-1");
  EXPECT_EQ(load_paused_detectors(*rt_),
            (std::vector<std::string>{"cam-10|camera_offline", "cam-1", "xcam-1|intrusion"}));
}

TEST_F(PauseList, AFailedWriteKeepsTheOldFileSilently) {
  save_paused_detectors(*rt_, {"cam-1|camera_offline"});
  const std::string before = file();
  {
    hub::testing::FileSizeLimit limit(before.size() + 4);
    pause_detector(*rt_, "cam-2|camera_offline");
    save_paused_detectors(*rt_, {"cam-3|camera_offline", "cam-4|camera_offline"});
  }
  EXPECT_EQ(file(), before);
  // A key that JSON cannot carry is no failure either.
  pause_detector(*rt_, "cam-\xff|intrusion");
  EXPECT_EQ(file(), before);
}

TEST_F(PauseList, ConcurrentPausesAreAllKept) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  // Two runtimes over one folder, as a restarted worker may meet its predecessor's.
  auto other = new_detect_runtime(rt_->detect_dir, rt_->ingest);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const DetectRuntime& runtime = t % 2 ? *other : *rt_;
      for (int i = 0; i < kEach; ++i) {
        pause_detector(runtime, "cam-" + std::to_string(t) + "|d" + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<std::string> list = load_paused_detectors(*rt_);
  EXPECT_EQ(list.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), list.size());
}

TEST_F(PauseList, StatusReadsTheFileAfreshAndCountsTheOutbox) {
  rt::Runtime runtime{1, 1};
  EXPECT_EQ(runtime.block_on(detect_status_json(*rt_)),
            (nlohmann::json{{"saturation", nlohmann::json::object()},
                            {"paused", nlohmann::json::array()},
                            {"outbox_pending", 0}}));
  write(R"(["cam-1|intrusion"])");
  ASSERT_TRUE(runtime.block_on(push_outbox_event(*rt_->outbox, {{"event_id", "e"}}, {}, {})));
  rt_->saturation.write_blocking()->emplace("cam-1", CameraSaturation{2, 5.5F, true});
  rt_->saturation.write_blocking()->emplace("cam-2", CameraSaturation{});
  EXPECT_EQ(runtime.block_on(detect_status_json(*rt_)), nlohmann::json::parse(R"({"saturation":{
              "cam-1":{"level":2,"ops_fps_cap":5.5,"pack_check_degrade_advised":true},
              "cam-2":{"level":0,"ops_fps_cap":null,"pack_check_degrade_advised":false}},
              "paused":["cam-1|intrusion"],"outbox_pending":1})"));
}

// What killed writes left behind goes at start; everything else stays.
TEST(DetectRuntime, RemovesLeftoverTempFilesAtStart) {
  hub::testing::TempDir tmp;
  const auto dir = tmp.path();
  std::filesystem::create_directories(dir / "clips");
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {".kf-E1.jpg.tmp-a1B2c3", true},
      {".outbox.jsonl.tmp-Zz9xQ0", true},
      {".detect-paused.json.tmp-000000", true},
      {"clips/.E1.concat.txt.tmp-abcdef", true},
      {"kf-E1.jpg", false},
      {".kf-E1.jpg.tmp-abc", false},
      {".kf-E1.jpg.tmp-abc-de", false},
      {"x.tmp-abcdef", false},
      {"clips/E1.mp4", false},
  };
  for (const Case& c : cases) std::ofstream(dir / c.name) << "x";
  std::filesystem::create_directory(dir / ".dir.tmp-abcdef");
  std::filesystem::create_symlink(dir / "kf-E1.jpg", dir / ".link.tmp-abcdef");

  auto rt = new_detect_runtime(dir, new_ingest_state(base::HubConfig{}));
  for (const Case& c : cases)
    EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".dir.tmp-abcdef"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / ".link.tmp-abcdef"));
}

TEST(DetectRuntime, LoadsTheOutboxOfItsFolder) {
  hub::testing::TempDir tmp;
  std::ofstream(tmp.path() / "outbox.jsonl")
      << R"({"entry_id":"a","payload":{},"enqueued_at":"t","attempts":0})"
         "\n"
      << "not json\n";
  auto rt = new_detect_runtime(tmp.path(), new_ingest_state(base::HubConfig{}));
  EXPECT_EQ(rt->outbox->entries.read_blocking()->size(), 1u);
}

}  // namespace
}  // namespace hub::vision
