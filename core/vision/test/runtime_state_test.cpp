#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/base/config_file.hpp"
#include "core/vision/detect_runtime.hpp"
#include "core/vision/ingest_state.hpp"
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
  EXPECT_TRUE(rt->outbox.read_blocking()->empty());
}

TEST(DetectRuntime, AFolderThatCannotBeMadeIsNoFailure) {
  hub::testing::TempHome home;
  const fs::path blocker = home.root() / "file";
  std::ofstream(blocker) << "a file where the folder must be";
  auto rt = new_detect_runtime(blocker / "vision-detect", new_ingest_state(base::HubConfig{}));
  EXPECT_EQ(rt->paused_path, blocker / "vision-detect" / "detect-paused.json");
  EXPECT_TRUE(fs::is_regular_file(blocker));
}

}  // namespace
}  // namespace hub::vision
