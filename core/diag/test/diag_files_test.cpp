#include "core/diag/diag_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/platform/fs.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"

namespace hub::diag {
namespace {

namespace fs = std::filesystem;

const std::string kTail = R"("message":"m","hub_version":"0.1.14","brand":"b","os":"linux"})";
std::string line(int seq, const std::string& extra = "") {
  return R"({"seq":)" + std::to_string(seq) +
         R"(,"occurred_at":"2026-03-01T08:15:30.123Z","level":"error","step":"print",)" + extra +
         kTail;
}

class DiagFiles : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / ".ternvale-hub"; }
  void write_queue(const std::string& text) {
    fs::create_directories(home());
    std::ofstream(home() / kDiagQueueFileName, std::ios::binary) << text;
  }
  std::vector<std::uint64_t> loaded_seqs() {
    std::vector<std::uint64_t> out;
    for (const StoredDiagEvent& e : load_diag_queue(home())) out.push_back(e.seq);
    return out;
  }
  std::string file(std::string_view name) const {
    return platform::read_file(home() / name).value_or("<none>");
  }
  hub::testing::TempDir dir_;
};

TEST_F(DiagFiles, QueueLoads) {
  struct Case {
    std::string text;
    std::vector<std::uint64_t> seqs;
  };
  const Case cases[] = {
      {"", {}},
      {line(1) + "\r\n" + line(2) + "\r\n", {1, 2}},
      {"\n  \n" + line(3) + "\n\t\n" + line(4), {3, 4}},  // blank lines, no final line feed
      {line(1) + "\n{broken\n" + line(2) + "\n", {1, 2}},
      {line(1) + "\n" + R"({"seq":2,"level":"error"})" + "\n", {1}},  // missing keys
      {line(1, R"("printer":null,)") + "\n", {1}},
      {line(1, R"("printer":{"model":"ZD"},)") + "\n" + line(2) + "\n", {2}},
      {line(1, R"("seq_extra":1,)") + "\n", {1}},  // unknown key
  };
  for (const Case& c : cases) {
    write_queue(c.text);
    EXPECT_EQ(loaded_seqs(), c.seqs) << c.text;
  }
}

TEST_F(DiagFiles, QueueWrittenCompactWithoutAbsentKeys) {
  StoredDiagEvent bare{7,
                       "2026-03-01T08:15:30.123Z",
                       "warning",
                       "ws",
                       std::nullopt,
                       "握手失败",
                       std::nullopt,
                       std::nullopt,
                       std::nullopt,
                       "0.1.14",
                       "ternvale",
                       "linux"};
  StoredDiagEvent full = bare;
  full.seq = 8;
  full.error_code = "PRINT_FAILED";
  full.device_id = "usb:1";
  full.job_id = "j";
  full.printer = PrinterSnapshot{"P", std::nullopt, "usb"};
  ASSERT_TRUE(save_diag_queue(home(), {bare, full}));
  EXPECT_EQ(file(kDiagQueueFileName),
            R"({"seq":7,"occurred_at":"2026-03-01T08:15:30.123Z","level":"warning","step":"ws",)"
            R"("message":"握手失败","hub_version":"0.1.14","brand":"ternvale","os":"linux"})"
            "\n"
            R"({"seq":8,"occurred_at":"2026-03-01T08:15:30.123Z","level":"warning","step":"ws",)"
            R"("error_code":"PRINT_FAILED","message":"握手失败","device_id":"usb:1","job_id":"j",)"
            R"("printer":{"name":"P","connection":"usb"},"hub_version":"0.1.14",)"
            R"("brand":"ternvale","os":"linux"})"
            "\n");
  EXPECT_EQ(load_diag_queue(home()), (std::vector{bare, full}));
  ASSERT_TRUE(save_diag_queue(home(), {}));
  EXPECT_EQ(file(kDiagQueueFileName), "");
}

TEST_F(DiagFiles, BrokenLineDisappearsAtTheNextRewrite) {
  write_queue(line(1) + "\nnot json\n" + line(2) + "\n");
  ASSERT_TRUE(save_diag_queue(home(), load_diag_queue(home())));
  EXPECT_EQ(file(kDiagQueueFileName), line(1) + "\n" + line(2) + "\n");
}

TEST_F(DiagFiles, QueueThatIsNotUtf8IsKeptAsideOnce) {
  hub::testing::LogCapture log("diag");
  write_queue(line(1) + "\n\xff" + line(2) + "\n");
  EXPECT_TRUE(load_diag_queue(home()).empty());
  EXPECT_EQ(file(kDiagQueueBadFileName), line(1) + "\n\xff" + line(2) + "\n");
  EXPECT_FALSE(fs::exists(home() / kDiagQueueFileName));
  EXPECT_EQ(log.lines_with("diag-queue.jsonl.bad").size(), 1u);
  // A later bad file replaces the kept one.
  write_queue("\xfe");
  EXPECT_TRUE(load_diag_queue(home()).empty());
  EXPECT_EQ(file(kDiagQueueBadFileName), "\xfe");
}

TEST_F(DiagFiles, EachSaveStepHasItsText) {
  // A directory where the file goes: the temp file is written, the rename fails.
  fs::create_directories(home() / kDiagQueueFileName / "inside");
  auto r = save_diag_queue(home(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("落盘诊断队列失败: ")) << r.error();

  const fs::path blocked = dir_.path() / "plain-file";
  std::ofstream(blocked) << "x";
  r = save_diag_queue(blocked / "home", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建诊断目录失败: ")) << r.error();
}

}  // namespace
}  // namespace hub::diag
