// The CUPS backend against a private cupsd: what reaches the queue (job attributes) and what
// comes out of it (the PDF, read back with poppler's tools).
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/print_queue.hpp"
#include "core/rt/process.hpp"
#include "testing/private_cupsd.hpp"
#include "testing/temp_env.hpp"

namespace hub::platform::print_queue {
namespace {

using namespace std::chrono_literals;
using testing::CupsJob;
using testing::PrivateCupsd;

constexpr int kMaxCopies = 5;
constexpr const char* kTitle = "Ternvale Document";

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// A flat page, bytes blue, green, red, alpha.
struct Page {
  std::vector<std::uint8_t> bytes;
  Bitmap bitmap;
  Page(int width, int height, Rgb c) : bytes(static_cast<std::size_t>(width) * height * 4) {
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      bytes[i] = c.b;
      bytes[i + 1] = c.g;
      bytes[i + 2] = c.r;
      bytes[i + 3] = 0xff;
    }
    bitmap = Bitmap{bytes.data(), width, height};
  }
};

const std::array<Rgb, 3> kColours = {Rgb{220, 20, 20}, Rgb{20, 200, 20}, Rgb{20, 20, 220}};

// Sends one document of flat pages (`colours` in order) through `mode`.
std::expected<void, Error> send(Queue& queue, const DeviceMode& mode,
                                const std::vector<Rgb>& colours, int width = 60, int height = 40) {
  auto context = queue.create_context(mode);
  if (!context) return std::unexpected(context.error());
  auto doc = (*context)->start_document(kTitle);
  if (!doc) return std::unexpected(doc.error());
  for (const Rgb& c : colours) {
    Page page(width, height, c);
    if (auto ok = (*doc)->start_page(); !ok) return ok;
    if (auto ok = (*doc)->draw_page(page.bitmap); !ok) return ok;
    if (auto ok = (*doc)->end_page(); !ok) return ok;
  }
  return (*doc)->finish();
}

struct PdfPage {
  double width_pt = 0, height_pt = 0;
  Rgb centre, top_left, bottom_right;
};

std::optional<std::vector<std::uint8_t>> read_ppm(const std::string& path, int& w, int& h) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  if (!(in >> magic >> w >> h >> maxval) || magic != "P6" || maxval != 255) return std::nullopt;
  in.get();
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3);
  if (!in.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size()))) {
    return std::nullopt;
  }
  return px;
}

// The pages of a PDF: sizes from pdfinfo, colours from pdftoppm at a low resolution.
std::vector<PdfPage> pdf_pages(const std::string& pdf) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "out.pdf").string();
  std::ofstream(file, std::ios::binary) << pdf;
  auto info = rt::run_capture({"pdfinfo", "-f", "1", "-l", "1000", file}, 10s);
  if (!info || !info->status.success()) return {};
  std::vector<PdfPage> pages;
  std::istringstream lines(info->out);
  for (std::string line; std::getline(lines, line);) {
    int n = 0;
    PdfPage p;
    if (std::sscanf(line.c_str(), "Page %d size: %lf x %lf", &n, &p.width_pt, &p.height_pt) == 3) {
      pages.push_back(p);
    }
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const std::string root = (dir.path() / ("p" + n)).string();
    auto r =
        rt::run_capture({"pdftoppm", "-r", "10", "-f", n, "-l", n, "-singlefile", file, root}, 10s);
    int w = 0, h = 0;
    auto px = r && r->status.success() ? read_ppm(root + ".ppm", w, h) : std::nullopt;
    if (!px || w < 4 || h < 4) return {};
    auto at = [&](int x, int y) {
      const std::size_t o = (static_cast<std::size_t>(y) * w + x) * 3;
      return Rgb{(*px)[o], (*px)[o + 1], (*px)[o + 2]};
    };
    pages[i].centre = at(w / 2, h / 2);
    // One pixel in: the last row and column are only partly on the sheet.
    pages[i].top_left = at(1, 1);
    pages[i].bottom_right = at(w - 2, h - 2);
  }
  return pages;
}

class CupsQueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (PrivateCupsd::installed()) {
      cupsd_ = new PrivateCupsd(PrivateCupsd::Options{.max_copies = kMaxCopies});
    }
  }
  static void TearDownTestSuite() {
    delete cupsd_;
    cupsd_ = nullptr;
  }
  void SetUp() override {
    if (cupsd_ == nullptr) GTEST_SKIP() << "cupsd is not installed";
    backend_ = cups_backend(cupsd_->server());
  }

  // A fresh queue for the test: each job truncates its queue's output.
  std::unique_ptr<Queue> open_new(const std::string& name) {
    cupsd_->add_queue(name);
    auto queue = backend_->open(name);
    EXPECT_TRUE(queue) << (queue ? "" : queue.error().text);
    return queue ? std::move(*queue) : nullptr;
  }

  static PrivateCupsd* cupsd_;
  std::shared_ptr<Backend> backend_;
};

PrivateCupsd* CupsQueueTest::cupsd_ = nullptr;

TEST_F(CupsQueueTest, ReadsTheQueueDefaultsAsOneSidedSingleCopy) {
  auto queue = open_new("defaults");
  ASSERT_TRUE(queue);
  auto mode = queue->read_device_mode();
  ASSERT_TRUE(mode) << mode.error().text;
  EXPECT_EQ(mode->media, "iso_a4_210x297mm");
  EXPECT_NEAR(mode->sheet_width_pt, 595.276, 0.01);
  EXPECT_NEAR(mode->sheet_height_pt, 841.89, 0.01);
  EXPECT_EQ(mode->sides, Sides::OneSided);
  EXPECT_EQ(mode->copies, 1);
}

TEST_F(CupsQueueTest, OneJobWithTitleCopiesSidesMediaAndEveryPageInOrder) {
  auto queue = open_new("three_pages");
  ASSERT_TRUE(queue);
  auto base = queue->read_device_mode();
  ASSERT_TRUE(base);
  auto mode = queue->apply(*base, {Paper::A4, Sides::TwoSidedLongEdge, 2});
  ASSERT_TRUE(mode) << mode.error().text;
  EXPECT_EQ(mode->copies, 2);

  // A landscape-shaped bitmap on a portrait sheet: stretched, so the corners are coloured too.
  auto sent = send(*queue, *mode, {kColours.begin(), kColours.end()}, 60, 40);
  ASSERT_TRUE(sent) << sent.error().text;

  const auto jobs = cupsd_->wait_jobs_done("three_pages");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].name, kTitle);
  EXPECT_EQ(jobs[0].copies, 2);
  EXPECT_EQ(jobs[0].sides, "two-sided-long-edge");
  EXPECT_EQ(jobs[0].media, "iso_a4_210x297mm");
  EXPECT_EQ(jobs[0].state, "completed");

  const auto pages = pdf_pages(cupsd_->output("three_pages"));
  ASSERT_EQ(pages.size(), 3u);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(pages[i].width_pt, 595.276, 0.01);
    EXPECT_NEAR(pages[i].height_pt, 841.89, 0.01);
    EXPECT_EQ(pages[i].centre, kColours[i]);
    EXPECT_EQ(pages[i].top_left, kColours[i]);
    EXPECT_EQ(pages[i].bottom_right, kColours[i]);
  }
}

TEST_F(CupsQueueTest, PaperAndSidesReachTheJobAndTheSheet) {
  struct Case {
    const char* queue;
    JobSettings job;
    const char* media;
    const char* sides;
    double width_pt, height_pt;
  };
  const Case cases[] = {
      {"letter",
       {Paper::Letter, Sides::TwoSidedShortEdge, 1},
       "na_letter_8.5x11in",
       "two-sided-short-edge",
       612,
       792},
      {"queue_default",
       {Paper::QueueDefault, Sides::OneSided, 1},
       "iso_a4_210x297mm",
       "one-sided",
       595.276,
       841.89},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    auto queue = open_new(c.queue);
    ASSERT_TRUE(queue);
    auto base = queue->read_device_mode();
    ASSERT_TRUE(base);
    auto mode = queue->apply(*base, c.job);
    ASSERT_TRUE(mode) << mode.error().text;
    EXPECT_EQ(mode->media, c.media);
    EXPECT_NEAR(mode->sheet_width_pt, c.width_pt, 0.01);
    EXPECT_NEAR(mode->sheet_height_pt, c.height_pt, 0.01);
    ASSERT_TRUE(send(*queue, *mode, {kColours[0]}));

    const auto jobs = cupsd_->wait_jobs_done(c.queue);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].media, c.media);
    EXPECT_EQ(jobs[0].sides, c.sides);
    EXPECT_EQ(jobs[0].copies, 1);
    EXPECT_EQ(jobs[0].state, "completed");
    const auto pages = pdf_pages(cupsd_->output(c.queue));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NEAR(pages[0].width_pt, c.width_pt, 0.01);
    EXPECT_NEAR(pages[0].height_pt, c.height_pt, 0.01);
  }
}

TEST_F(CupsQueueTest, CopiesAboveWhatTheQueueSupportsAreLeftToTheCaller) {
  auto queue = open_new("copies");
  ASSERT_TRUE(queue);
  auto base = queue->read_device_mode();
  ASSERT_TRUE(base);
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0, 1}, {1, 1}, {kMaxCopies, kMaxCopies}, {kMaxCopies + 1, 1}};
  for (auto [asked, kept] : cases) {
    auto mode = queue->apply(*base, {Paper::A4, Sides::OneSided, asked});
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->copies, kept) << "asked " << asked;
  }
}

TEST_F(CupsQueueTest, OpenFailsWithTheSystemsTextForAMissingQueueOrServer) {
  for (const char* name : {"no_such_queue", ""}) {
    auto queue = backend_->open(name);
    ASSERT_FALSE(queue) << name;
    EXPECT_FALSE(queue.error().text.empty());
  }
  auto gone = cups_backend((cupsd_->dir() / "no.sock").string())->open("defaults");
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().text.empty());
}

TEST_F(CupsQueueTest, AQueueRefusingJobsFailsStartDocument) {
  auto queue = open_new("refusing");
  ASSERT_TRUE(queue);
  cupsd_->reject_jobs("refusing");
  auto base = queue->read_device_mode();
  ASSERT_TRUE(base);
  auto context = queue->create_context(*base);
  ASSERT_TRUE(context);
  auto doc = (*context)->start_document(kTitle);
  ASSERT_FALSE(doc);
  EXPECT_FALSE(doc.error().text.empty());
}

TEST_F(CupsQueueTest, AbortedOrDroppedDocumentsCancelTheirJobAndPrintNothing) {
  auto queue = open_new("withdrawn");
  ASSERT_TRUE(queue);
  auto mode = queue->read_device_mode();
  ASSERT_TRUE(mode);
  auto context = queue->create_context(*mode);
  ASSERT_TRUE(context);
  for (bool explicit_abort : {true, false}) {
    auto doc = (*context)->start_document(kTitle);
    ASSERT_TRUE(doc) << doc.error().text;
    Page page(300, 400, kColours[0]);
    ASSERT_TRUE((*doc)->start_page());
    ASSERT_TRUE((*doc)->draw_page(page.bitmap));
    ASSERT_TRUE((*doc)->end_page());
    if (explicit_abort) {
      (*doc)->abort();
      (*doc)->abort();  // a second withdrawal is harmless
    }
    doc->reset();
  }
  auto jobs = cupsd_->wait_jobs_done("withdrawn", 2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].state, "canceled");
  EXPECT_EQ(jobs[1].state, "canceled");
  EXPECT_EQ(cupsd_->output("withdrawn"), "");

  // The context still sends after a withdrawn document.
  auto doc = (*context)->start_document(kTitle);
  ASSERT_TRUE(doc) << doc.error().text;
  Page page(30, 40, kColours[1]);
  ASSERT_TRUE((*doc)->start_page());
  ASSERT_TRUE((*doc)->draw_page(page.bitmap));
  ASSERT_TRUE((*doc)->end_page());
  ASSERT_TRUE((*doc)->finish());
  jobs = cupsd_->wait_jobs_done("withdrawn", 3);
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[2].state, "completed");
  const auto pages = pdf_pages(cupsd_->output("withdrawn"));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].centre, kColours[1]);
}

TEST_F(CupsQueueTest, CallsOnOtherThreadsReachTheSameServer) {
  cupsd_->add_queue("threads");
  // The thread that does the work has libcups's default server: not ours.
  std::optional<std::expected<void, Error>> result;
  std::thread worker([&] {
    auto queue = backend_->open("threads");
    if (!queue) {
      result = std::unexpected(queue.error());
      return;
    }
    auto mode = (*queue)->apply(*(*queue)->read_device_mode(), {Paper::A4, Sides::OneSided, 1});
    result = send(**queue, *mode, {kColours[1]});
  });
  worker.join();
  ASSERT_TRUE(result && *result) << (result && !*result ? (*result).error().text : "");
  EXPECT_EQ(cupsd_->wait_jobs_done("threads").size(), 1u);
}

TEST_F(CupsQueueTest, TheDefaultServerIsReadOnceWhenTheBackendIsMade) {
  cupsd_->add_queue("env_server");
  std::shared_ptr<Backend> backend;
  {
    testing::ScopedEnv env;
    env.set("CUPS_SERVER", cupsd_->server());
    // libcups reads the variable once per thread: a fresh thread sees it.
    std::thread([&] { backend = cups_backend(); }).join();
  }
  std::optional<std::expected<void, Error>> result;
  std::thread([&] {
    auto queue = backend->open("env_server");
    if (!queue) {
      result = std::unexpected(queue.error());
      return;
    }
    result = send(**queue, *(*queue)->read_device_mode(), {kColours[2]});
  }).join();
  ASSERT_TRUE(result && *result) << (result && !*result ? (*result).error().text : "");
  EXPECT_EQ(cupsd_->wait_jobs_done("env_server").size(), 1u);
}

TEST(CupsQueueGone, AServerThatGoesAwayMidDocumentFailsAStepAndAbortStaysQuiet) {
  if (!PrivateCupsd::installed()) GTEST_SKIP() << "cupsd is not installed";
  // As the hub does: a write to a closed socket must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::optional<PrivateCupsd> cupsd(std::in_place);
  cupsd->add_queue("gone");
  auto queue = cups_backend(cupsd->server())->open("gone");
  ASSERT_TRUE(queue);
  auto mode = (*queue)->read_device_mode();
  ASSERT_TRUE(mode);
  auto context = (*queue)->create_context(*mode);
  ASSERT_TRUE(context);
  auto doc = (*context)->start_document(kTitle);
  ASSERT_TRUE(doc);
  cupsd.reset();

  // Noise does not compress: each page is far more than the connection buffers.
  std::vector<std::uint8_t> noise(400 * 400 * 4);
  std::uint32_t x = 12345;
  for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  const Bitmap page{noise.data(), 400, 400};
  std::optional<Error> error;
  for (int i = 0; i < 5 && !error; ++i) {
    if (auto ok = (*doc)->start_page(); !ok) error = ok.error();
    if (auto ok = (*doc)->draw_page(page); !error && !ok) error = ok.error();
    if (auto ok = (*doc)->end_page(); !error && !ok) error = ok.error();
  }
  if (!error) {
    if (auto ok = (*doc)->finish(); !ok) error = ok.error();
  }
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->text.empty());
  (*doc)->abort();
}

}  // namespace
}  // namespace hub::platform::print_queue
