/*
 * Checks how the detection model is found and accepted: which folder the environment selects, how
 * a digest is written, and when a file is handed on, silently passed over or refused with a log
 * line. The fixture points VISION_MODEL_DIR at a temporary folder, and its tests put a file there
 * before asking for it with a pinned digest. The last test carries the accepted bytes on into a
 * real backend, so that check and load are tried together.
 */
#include "core/detect/model_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/detect/yolox_pipeline.hpp"
#include "core/platform/fs.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"
#include "testing/yolox_models.hpp"

namespace hub::vision {
namespace {

namespace fs = std::filesystem;

TEST(VisionModelDir, EnvironmentRules) {
  struct Case {
    const char* what;
    std::optional<std::string> model_dir, home, userprofile;
    fs::path want;
  };
  // Paths compare element by element, so these rows tell apart folders that are the same on disk:
  // "./.cache" for an unset HOME differs from ".cache" for an empty one, and the slash at the end
  // of "/srv/models/" has to survive.
  const Case cases[] = {
      {"VISION_MODEL_DIR used unchanged", "/srv/models/", "/home/u", std::nullopt, "/srv/models/"},
      {"empty VISION_MODEL_DIR: HOME rule", "", "/home/u", std::nullopt,
       "/home/u/.cache/ternvale-vision/models"},
      {"unset VISION_MODEL_DIR: HOME rule", std::nullopt, "/home/u", std::nullopt,
       "/home/u/.cache/ternvale-vision/models"},
      {"HOME unset: current directory, never USERPROFILE", std::nullopt, std::nullopt, "/win/u",
       "./.cache/ternvale-vision/models"},
      {"HOME empty still counts", std::nullopt, "", "/win/u", ".cache/ternvale-vision/models"},
      {"HOME not UTF-8: current directory", std::nullopt, "/home/\xff", std::nullopt,
       "./.cache/ternvale-vision/models"},
  };
  for (const Case& c : cases) {
    hub::testing::ScopedEnv env;
    // No value removes the variable, while an empty string sets it to nothing. HOME gives
    // different folders for the two, so they must not be merged.
    auto apply = [&](const char* name, const std::optional<std::string>& v) {
      if (v) {
        env.set(name, *v);
      } else {
        env.unset(name);
      }
    };
    apply("VISION_MODEL_DIR", c.model_dir);
    apply("HOME", c.home);
    apply("USERPROFILE", c.userprofile);
    EXPECT_EQ(vision_model_dir(), c.want) << c.what;
  }
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::uint8_t bytes[] = {'a', 'b', 'c'};
  EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(bytes)), sha256_hex(std::string_view("abc")));
}

// Members are destroyed in reverse order, so the environment object goes before the folder its
// variable names. Tests compare the whole captured log, so a stray line in it fails them.
struct ModelStore : ::testing::Test {
  hub::testing::TempDir dir;
  hub::testing::ScopedEnv env;
  hub::testing::LogCapture log{"vision_model_store"};
  fs::path file() const { return dir.path() / "yolox_nano.onnx"; }
  void SetUp() override { env.set("VISION_MODEL_DIR", dir.path().string()); }
  // A failed ASSERT leaves only this helper, not the calling test, and it needs a function that
  // returns void.
  void place(std::string_view bytes) {
    ASSERT_TRUE(platform::write_file_atomic(file(), bytes).has_value());
  }
  std::string refusal() const {
    return "warning vision: yolox_nano.onnx 哈希与钉版不符，拒载（路径 " + file().string() + "）";
  }
};

TEST_F(ModelStore, AMatchingFileIsHandedOnWithItsBytes) {
  place("model bytes");
  auto got = verified_yolox_model(sha256_hex(std::string_view("model bytes")));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, file());
  EXPECT_EQ(got->bytes, "model bytes");
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(ModelStore, MissingOrUnreadableIsSilent) {
  hub::testing::TempHome home;  // HOME holds a good file: never tried as a fallback
  fs::create_directories(home.home() / ".cache/ternvale-vision/models");
  std::ofstream(home.home() / ".cache/ternvale-vision/models/yolox_nano.onnx") << "x";
  // Set again after TempHome was built, so that the lookup goes to the still empty folder whatever
  // that object did to the environment.
  env.set("VISION_MODEL_DIR", dir.path().string());
  EXPECT_FALSE(verified_yolox_model(sha256_hex(std::string_view("x"))));
  fs::create_directory(file());  // a directory where the file should be
  EXPECT_FALSE(verified_yolox_model(sha256_hex(std::string_view("x"))));
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(ModelStore, ADifferentDigestIsRefusedWithAWarning) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string pinned;
  };
  const Case cases[] = {
      {"other content", "model bytes", sha256_hex(std::string_view("other bytes"))},
      {"empty file", "", sha256_hex(std::string_view("model bytes"))},
      {"no pin", "model bytes", ""},
      {"upper-case pin", "model bytes",
       "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
  };
  for (const Case& c : cases) {
    place(c.bytes);
    EXPECT_FALSE(verified_yolox_model(c.pinned)) << c.what;
  }
  // The vector holds the same refusal text once per case: four refusals must give four lines, with
  // nothing else between them.
  EXPECT_EQ(log.lines(), std::vector<std::string>(std::size(cases), refusal()));
}

TEST_F(ModelStore, AFileReplacedAfterTheCheckIsNotWhatRuns) {
  std::string planted = hub::testing::install_yolox_model("planted.onnx", dir.path());
  auto verified = verified_yolox_model(sha256_hex(planted));
  ASSERT_TRUE(verified);
  // Swapped for another model between the check and the load.
  hub::testing::install_yolox_model("classes84.onnx", dir.path());
  // Built from the bytes that were hashed, not from the path, which now leads to other content.
  auto backend = make_yolox_backend(verified->bytes);
  ASSERT_TRUE(backend) << backend.error();
  AnalysisFrame f;
  f.width = 640;
  f.height = 480;
  f.rgb.assign(640 * 480 * 3, 0);
  auto got = (*backend)->detect(f);
  ASSERT_TRUE(got) << got.error();  // the swapped-in model would give its shape error
  // Three detections on an all-black frame are the mark of the planted model.
  EXPECT_EQ(got->size(), 3u);
}

}  // namespace
}  // namespace hub::vision
