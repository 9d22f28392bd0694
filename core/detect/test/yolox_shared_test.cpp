// The process-wide model: each outcome runs in a fresh process, as the first load is the only.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/detect/model_store.hpp"
#include "core/detect/yolox_backend.hpp"
#include "testing/fresh_process.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"
#include "testing/yolox_models.hpp"

namespace hub::vision {
namespace {

using hub::testing::in_fresh_process;
using hub::testing::install_yolox_model;

// Must match the start of the warning that the shared load writes; the reason for the failure
// follows it directly.
constexpr std::string_view kLoadFailed = "vision: YOLOX 模型加载失败（闯入检测不可用）：";

// Everyone asks at once; returns how many got a backend.
int ask_concurrently(int callers) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never reallocates. No lock is needed, and the results are read after the joins.
  std::vector<std::shared_ptr<DetectionBackend>> got(static_cast<std::size_t>(callers));
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&got, i] { got[static_cast<std::size_t>(i)] = shared_yolox_backend(); });
  }
  for (auto& t : threads) t.join();
  int loaded = 0;
  for (auto& b : got) loaded += b != nullptr;
  return loaded;
}

// The directory is announced through the environment in SetUp, before a test body can trigger the
// first load. Members are destroyed in reverse order, so the environment guard goes before the
// directory it names.
struct SharedSlot : ::testing::Test {
  hub::testing::TempDir dir;
  hub::testing::ScopedEnv env;
  void SetUp() override { env.set("VISION_MODEL_DIR", dir.path().string()); }
};

TEST_F(SharedSlot, ABrokenModelIsLoggedOnceAndNeverRetried) {
  in_fresh_process([&] {
    // Pins the digest of the damaged file itself, so the store accepts it and the failure comes
    // from the parser rather than from the digest check.
    override_pinned_yolox_digest(sha256_hex(install_yolox_model("truncated.onnx", dir.path())));
    hub::testing::LogCapture ops("vision_detectors_ops");
    EXPECT_EQ(ask_concurrently(8), 0);
    auto lines = ops.lines_with(kLoadFailed);
    ASSERT_EQ(lines.size(), 1u) << ops.text();
    EXPECT_TRUE(lines[0].starts_with("warning ")) << lines[0];
    EXPECT_NE(lines[0].find(std::string(kLoadFailed) + "模型解析失败："), std::string::npos);
    // A good model now in place changes nothing until a restart.
    override_pinned_yolox_digest(sha256_hex(install_yolox_model("planted.onnx", dir.path())));
    EXPECT_EQ(shared_yolox_backend(), nullptr);
    EXPECT_EQ(ops.count(kLoadFailed), 1u);
  });
}

TEST_F(SharedSlot, AVerifiedModelIsSharedByConcurrentFirstCallers) {
  in_fresh_process([&] {
    override_pinned_yolox_digest(sha256_hex(install_yolox_model("planted.onnx", dir.path())));
    hub::testing::LogCapture log({"vision_detectors_ops", "vision_model_store"});
    EXPECT_EQ(ask_concurrently(8), 8);
    // A successful load writes to neither logger.
    EXPECT_EQ(log.lines().size(), 0u) << log.text();
    // Loaded once: the file can go, later callers still share the model.
    std::filesystem::remove(dir.path() / "yolox_nano.onnx");
    auto backend = shared_yolox_backend();
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->name(), "yolox_nano_opencv");
    AnalysisFrame f;
    f.width = 1280;
    f.height = 720;
    f.rgb.assign(1280 * 720 * 3, 0);
    // Running a frame, not just holding a pointer, shows that the network no longer depends on the
    // removed file.
    auto got = backend->detect(f);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), 3u);
  });
}

TEST_F(SharedSlot, NoModelWhenTheStoreRefusesOrFindsNothing) {
  // FileDigest pins the digest of the bytes held by the case, Other pins the digest of unrelated
  // text, and Build leaves the pin as it is.
  enum class Pin { FileDigest, Other, Build };
  struct Case {
    const char* what;
    bool place_file;
    Pin pin;
    // A missing file is expected to pass without a log line; a digest mismatch must warn.
    bool store_warns;
  };
  for (Case c : {Case{"missing file", false, Pin::FileDigest, false},
                 Case{"digest mismatch", true, Pin::Other, true},
                 Case{"the build's own pin (none by default)", true, Pin::Build, true}}) {
    SCOPED_TRACE(c.what);
    if (c.pin == Pin::Build && !pinned_yolox_digest().empty()) continue;  // a real pin is set
    in_fresh_process([&] {
      std::string bytes;
      if (c.place_file) bytes = install_yolox_model("planted.onnx", dir.path());
      // The pin has to be set before the first request for the backend, because the one load reads
      // it then and its outcome is kept.
      if (c.pin == Pin::FileDigest) override_pinned_yolox_digest(sha256_hex(bytes));
      if (c.pin == Pin::Other) override_pinned_yolox_digest(sha256_hex(std::string_view("other")));
      hub::testing::LogCapture store("vision_model_store");
      hub::testing::LogCapture ops("vision_detectors_ops");
      EXPECT_EQ(shared_yolox_backend(), nullptr);
      EXPECT_EQ(shared_yolox_backend(), nullptr);
      // When the store yields no model, the load step returns before its own warning. Two separate
      // captures let the test tell a refusal by the store from a failed load.
      EXPECT_EQ(ops.lines().size(), 0u) << ops.text();
      std::vector<std::string> warned;
      if (c.store_warns) {
        warned.push_back("warning vision: yolox_nano.onnx 哈希与钉版不符，拒载（路径 " +
                         (dir.path() / "yolox_nano.onnx").string() + "）");
      }
      EXPECT_EQ(store.lines(), warned);  // once: the second call does not look again
    });
  }
}

}  // namespace
}  // namespace hub::vision
