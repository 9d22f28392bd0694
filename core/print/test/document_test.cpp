// Document printing through the recording queue and the real engine.
#include "core/print/document.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/print/pdf_engine.hpp"
#include "core/print/test/print_test_support.hpp"
#include "testing/fake_printer.hpp"
#include "testing/fresh_process.hpp"
#include "testing/print_queue_fake.hpp"
#include "testing/temp_env.hpp"
#include "testing/test_pdf.hpp"

namespace hub::print::test {
namespace {

namespace pq = platform::print_queue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr double kTinyPt = 7.2;  // 30 pixels at 300 dpi: pages cost next to nothing

base::PrinterEntry document_printer(std::string connection = "spooler",
                                    std::string address = "Q1") {
  base::PrinterEntry p;
  p.device_id = "spooler:" + address;
  p.name = "Office";
  p.connection = std::move(connection);
  p.address = std::move(address);
  p.kind = "document";
  return p;
}

class DocumentTest : public PrintTest {
 protected:
  DocumentTest() { queues_->add_queue("Q1"); }

  std::filesystem::path write(std::string_view name, std::string_view bytes) {
    const auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path tiny_pdf(int pages) {
    return write("doc.pdf", hub::testing::make_pdf(pages, kTinyPt, kTinyPt));
  }

  DocumentEnv doc_env(std::optional<std::filesystem::path> engine = HUB_PDF_ENGINE_DIR) {
    return {env(), queues_, std::move(engine), nullptr};
  }

  std::expected<void, PrintError> print_on_queue(const std::filesystem::path& pdf,
                                                 DocPrintOptions options = {"auto", "none", 1},
                                                 base::PrinterEntry printer = document_printer()) {
    const std::atomic<bool> cancel{false};
    return print_pdf_on_queue(printer, pdf, options, cancel, doc_env());
  }

  std::expected<void, PrintError> print(const std::filesystem::path& pdf,
                                        base::PrinterEntry printer = document_printer(),
                                        DocPrintOptions options = {"auto", "none", 1}) {
    return run(print_document(std::move(printer), pdf, std::move(options), doc_env()));
  }

  std::vector<std::string> diag_lines_with(std::string_view part) const {
    return diag_.lines_with(part);
  }

  hub::testing::TempDir dir_;
  std::shared_ptr<pq::FakeBackend> queues_ = std::make_shared<pq::FakeBackend>();
};

TEST_F(DocumentTest, PrintsEveryPageAsOneDocumentNamedForTheQueue) {
  ASSERT_TRUE(print(tiny_pdf(3)));
  const auto docs = queues_->documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].title, "Ternvale Document");
  EXPECT_EQ(docs[0].queue, "Q1");
  EXPECT_EQ(docs[0].pages.size(), 3u);
  EXPECT_TRUE(docs[0].finished);
  EXPECT_EQ(docs[0].pages[0].width, 30);
  EXPECT_EQ(docs[0].pages[0].height, 30);
  EXPECT_THAT(queues_->calls(),
              ElementsAre("open Q1", "read", "apply", "context", "start_document", "start_page",
                          "draw", "end_page", "start_page", "draw", "end_page", "start_page",
                          "draw", "end_page", "finish"));
}

TEST_F(DocumentTest, CopiesAreClampedAndMadeByTheQueueOrByPasses) {
  struct Case {
    std::uint32_t asked;
    std::uint16_t queue_max;
    std::size_t documents;
    std::uint16_t copies_per_document;
  };
  for (const Case c :
       {Case{0, 999, 1, 1}, Case{1, 999, 1, 1}, Case{1, 1, 1, 1}, Case{150, 999, 1, 99},
        Case{150, 1, 99, 1}, Case{3, 1, 3, 1}, Case{3, 2, 3, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.asked << " copies, queue max " << c.queue_max);
    queues_ = std::make_shared<pq::FakeBackend>();
    pq::FakeQueueSetup setup;
    setup.max_copies = c.queue_max;
    queues_->add_queue("Q1", setup);
    ASSERT_TRUE(print_on_queue(tiny_pdf(2), {"auto", "none", c.asked}));
    const auto docs = queues_->documents();
    ASSERT_EQ(docs.size(), c.documents);
    for (const auto& d : docs) {
      EXPECT_EQ(d.title, "Ternvale Document");
      EXPECT_EQ(d.pages.size(), 2u);
      EXPECT_EQ(d.mode.copies, c.copies_per_document);
      EXPECT_TRUE(d.finished);
    }
  }
}

TEST_F(DocumentTest, PaperAndSidesAreTakenOnlyFromTheirExactTexts) {
  struct Case {
    std::string paper, duplex;
    pq::Paper want_paper;
    pq::Sides want_sides;
    std::string media;
  };
  for (const Case& c : std::vector<Case>{
           {"a4", "long", pq::Paper::A4, pq::Sides::TwoSidedLongEdge, "iso_a4_210x297mm"},
           {"letter", "short", pq::Paper::Letter, pq::Sides::TwoSidedShortEdge,
            "na_letter_8.5x11in"},
           {"A4", "Long", pq::Paper::QueueDefault, pq::Sides::OneSided, "iso_a4_210x297mm"},
           {"auto", "none", pq::Paper::QueueDefault, pq::Sides::OneSided, "iso_a4_210x297mm"},
       }) {
    SCOPED_TRACE(c.paper + "/" + c.duplex);
    queues_ = std::make_shared<pq::FakeBackend>();
    queues_->add_queue("Q1");
    ASSERT_TRUE(print_on_queue(tiny_pdf(1), {c.paper, c.duplex, 1}));
    ASSERT_EQ(queues_->applied().size(), 1u);
    EXPECT_EQ(queues_->applied()[0], (pq::JobSettings{c.want_paper, c.want_sides, 1}));
    EXPECT_EQ(queues_->documents().at(0).mode.media, c.media);
    EXPECT_EQ(queues_->documents().at(0).mode.sides, c.want_sides);
  }
}

TEST_F(DocumentTest, EveryFailingQueueStepHasItsTextAndAbortsAStartedDocument) {
  struct Case {
    std::string name;
    pq::FakeQueueSetup setup;
    std::string queue;
    std::string text;
    bool aborted;
  };
  auto with = [](auto edit) {
    pq::FakeQueueSetup s;
    edit(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"no queue", {}, "Missing", "打开打印机失败: no such queue: Missing", false},
      {"mode", with([](auto& s) { s.read_error = "x"; }), "Q1", "读取打印机设置失败", false},
      {"context", with([](auto& s) { s.context_error = "x"; }), "Q1",
       "连接打印机失败，请检查打印机电源和连接后重试", false},
      {"start document", with([](auto& s) { s.start_document_error = "x"; }), "Q1",
       "打印机没接受打印任务，请检查打印机状态后重试", false},
      {"start page", with([](auto& s) { s.fail_start_page = 2; }), "Q1", "打印机分页失败", true},
      {"draw", with([](auto& s) { s.fail_draw_page = 2; }), "Q1", "把单据送到打印机时失败", true},
      {"end page", with([](auto& s) { s.fail_end_page = 2; }), "Q1", "打印机分页失败", true},
      {"finish", with([](auto& s) { s.finish_error = "x"; }), "Q1",
       "打印机没接受打印任务，请检查打印机状态后重试", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queues_ = std::make_shared<pq::FakeBackend>();
    queues_->add_queue("Q1", c.setup);
    auto r = print_on_queue(tiny_pdf(3), {"auto", "none", 1}, document_printer("spooler", c.queue));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PrintError::doc_failed(c.text));
    const auto calls = queues_->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "abort"), c.aborted ? 1 : 0);
    if (c.aborted) {
      EXPECT_TRUE(queues_->documents().at(0).aborted);
    }
  }
}

TEST_F(DocumentTest, ARefusedDeviceModeSendsWithTheQueuesOwnAndMakesCopiesByPasses) {
  pq::FakeQueueSetup setup;
  setup.apply_error = "refused";
  queues_ = std::make_shared<pq::FakeBackend>();
  queues_->add_queue("Q1", setup);
  ASSERT_TRUE(print_on_queue(tiny_pdf(1), {"letter", "long", 2}));
  const auto docs = queues_->documents();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].mode, setup.mode);
  EXPECT_THAT(diag_lines_with("gdi: copies="),
              ElementsAre(HasSubstr("[Office|spooler:Q1] gdi: copies=2 copies_supported=false "
                                    "paper=letter duplex=long")));
}

TEST_F(DocumentTest, PageCountLimits) {
  ASSERT_TRUE(print_on_queue(tiny_pdf(1000)));
  EXPECT_EQ(queues_->documents().at(0).pages.size(), 1000u);

  queues_ = std::make_shared<pq::FakeBackend>();
  queues_->add_queue("Q1");
  auto r = print_on_queue(tiny_pdf(1001));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            PrintError::doc_failed(
                "单据页数太多（共 1001 页），已取消打印；请拆分后分批打印（一次最多 1000 页）"));
  EXPECT_TRUE(queues_->calls().empty());  // refused before the queue is opened
}

TEST_F(DocumentTest, UnusablePagesAndFilesAreRefusedWithTheirKinds) {
  const auto huge = write("huge.pdf", hub::testing::make_pdf(1, 14400, 14400));  // 200 × 200 in
  auto r = print_on_queue(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PrintErrorKind::DocFailed);
  EXPECT_THAT(r.error().payload(), StartsWith("单据渲染失败: "));
  EXPECT_THAT(r.error().payload(), HasSubstr("14400"));
  EXPECT_TRUE(queues_->documents().at(0).aborted);

  // A receipt of 80 mm × 3 m fits the pixel budget but not the queue's longest side: refused
  // before it is rendered, naming the page.
  queues_ = std::make_shared<pq::FakeBackend>();
  queues_->add_queue("Q1");
  const auto receipt =
      write("receipt.pdf", hub::testing::make_pdf({{kTinyPt, kTinyPt, 0}, {226.77, 8503.94, 0}}));
  auto too_long = print_on_queue(receipt);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), PrintErrorKind::DocFailed);
  EXPECT_THAT(too_long.error().payload(), StartsWith("单据渲染失败: 第 2 页页面太长（"));
  EXPECT_THAT(too_long.error().payload(), HasSubstr("945×35433 像素，打印队列每边最多 32768 像素"));
  const auto calls = queues_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "draw"), 1);  // the first page only
  EXPECT_TRUE(queues_->documents().at(0).aborted);

  auto locked = print_on_queue(write("locked.pdf", hub::testing::make_password_pdf()));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), PrintErrorKind::DocInvalidPdf);
  EXPECT_THAT(locked.error().payload(),
              StartsWith("单据文件打开失败，请重试；还不行改用浏览器打印（"));

  auto broken = print_on_queue(write("broken.pdf", "%PDF-1.4\nnot really a pdf"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), PrintErrorKind::DocInvalidPdf);
}

TEST_F(DocumentTest, PageBitmapSizes) {
  EXPECT_EQ(page_bitmap_size(595.276, 841.89), (std::pair<int, int>(2480, 3508)));
  EXPECT_EQ(page_bitmap_size(612, 792), (std::pair<int, int>(2550, 3300)));
  EXPECT_EQ(page_bitmap_size(0.01, 0.01), (std::pair<int, int>(1, 1)));  // raised to one pixel
  EXPECT_EQ(page_bitmap_size(0.12, 0.12), (std::pair<int, int>(1, 1)));  // 0.5 rounds away
  for (const auto& [w, h] : std::vector<std::pair<double, double>>{{0, 100},
                                                                   {100, -1},
                                                                   {std::nan(""), 100},
                                                                   {100, INFINITY},
                                                                   {14400, 14400},
                                                                   {1e300, 1},
                                                                   {226.77, 8503.94},
                                                                   {7865, 10}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    EXPECT_FALSE(page_bitmap_size(w, h));
  }
}

TEST_F(DocumentTest, PagesReachTheQueueUprightWithPixelsBlueGreenRedAlpha) {
  ASSERT_TRUE(
      print_on_queue(write("red.pdf", hub::testing::make_pdf_with_content(
                                          {kTinyPt, kTinyPt, 0}, "1 0 0 rg 0 0 7.2 7.2 re f"))));
  const pq::FakePage page = queues_->documents().at(0).pages.at(0);
  ASSERT_EQ(page.pixels.size(), 30u * 30u * 4u);
  EXPECT_THAT(std::vector<std::uint8_t>(page.pixels.begin(), page.pixels.begin() + 4),
              ElementsAre(0x00, 0x00, 0xFF, 0xFF));

  queues_ = std::make_shared<pq::FakeBackend>();
  queues_->add_queue("Q1");
  // Landscape stays landscape: the queue stretches it onto the sheet, nothing rotates it.
  ASSERT_TRUE(print_on_queue(write("wide.pdf", hub::testing::make_pdf(1, 14.4, kTinyPt))));
  const pq::FakePage wide = queues_->documents().at(0).pages.at(0);
  EXPECT_EQ(wide.width, 60);
  EXPECT_EQ(wide.height, 30);

  queues_ = std::make_shared<pq::FakeBackend>();
  queues_->add_queue("Q1");
  ASSERT_TRUE(print_on_queue(write("turned.pdf", hub::testing::make_pdf({{14.4, kTinyPt, 90}}))));
  const pq::FakePage turned = queues_->documents().at(0).pages.at(0);
  EXPECT_EQ(turned.width, 30);
  EXPECT_EQ(turned.height, 60);
}

TEST_F(DocumentTest, PagesOfEverySizeInOneJobAreDrawnAsTheEngineDrawsEachAlone) {
  // Wider, smaller, taller and turned pages one after the other, each its own image.
  const auto pdf = write(
      "sizes.pdf",
      hub::testing::make_pdf(
          {{14.4, kTinyPt, 0}, {kTinyPt, kTinyPt, 0}, {kTinyPt, 21.6, 0}, {14.4, kTinyPt, 90}}));
  ASSERT_TRUE(print_on_queue(pdf));
  const auto pages = queues_->documents().at(0).pages;
  ASSERT_EQ(pages.size(), 4u);

  auto engine = bind_pdf_engine(std::filesystem::path(HUB_PDF_ENGINE_DIR) / kPdfEngineFile);
  ASSERT_TRUE(engine) << engine.error();
  auto document = (*engine)->open_document(pdf);
  ASSERT_TRUE(document) << document.error();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i + 1);
    auto page = document->load_page(i);
    ASSERT_TRUE(page);
    const auto size = page_bitmap_size(page->width_pt(), page->height_pt());
    ASSERT_TRUE(size);
    auto bitmap = page->render(size->first, size->second);  // on the engine's own memory
    ASSERT_TRUE(bitmap) << bitmap.error();
    const PdfPixels px = bitmap->pixels();
    std::vector<std::uint8_t> expected;
    for (int y = 0; y < px.height; ++y) {
      const std::uint8_t* row = px.data + static_cast<std::size_t>(y) * px.stride;
      for (int x = 0; x < px.width; ++x) {
        expected.insert(expected.end(),
                        {row[x * 4 + 2], row[x * 4 + 1], row[x * 4], row[x * 4 + 3]});
      }
    }
    EXPECT_EQ(pages[i].width, px.width);
    EXPECT_EQ(pages[i].height, px.height);
    EXPECT_TRUE(pages[i].pixels == expected);
  }
}

TEST_F(DocumentTest, ACancelStopsAtTheNextPageAndWithdrawsTheDocument) {
  std::stop_source stop;
  pq::FakeQueueSetup setup;
  setup.on_start_page = [&](int page) {
    if (page == 3) stop.request_stop();
  };
  queues_ = std::make_shared<pq::FakeBackend>();
  queues_->add_queue("Q1", setup);
  auto r = run(print_document(document_printer(), tiny_pdf(10), {"auto", "none", 1}, doc_env(),
                              stop.get_token()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PrintError::doc_failed("打印已停止：等待太久已取消，纸没打全请重新打印"));
  const auto docs = queues_->documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].pages.size(), 3u);  // page 3 ends, page 4 never starts
  EXPECT_TRUE(docs[0].aborted);
  const auto calls = queues_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start_page"), 3);
}

TEST_F(DocumentTest, TheEngineIsSearchedOnEveryCallInItsThreePlaces) {
  hub::testing::TempDir empty;
  const std::atomic<bool> cancel{false};
  auto missing = print_pdf_on_queue(document_printer(), tiny_pdf(1), {"auto", "none", 1}, cancel,
                                    doc_env(empty.path()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            PrintError::doc_engine_missing("打印组件缺失，请重装 Lumarok，或先用浏览器打印"));

  ASSERT_TRUE(print_on_queue(tiny_pdf(1)));  // binds the engine
  missing = print_pdf_on_queue(document_printer(), tiny_pdf(1), {"auto", "none", 1}, cancel,
                               doc_env(empty.path()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), PrintErrorKind::DocEngineMissing);

  hub::testing::TempDir folder;
  std::filesystem::create_directories(folder.path() / "resources");
  std::filesystem::create_symlink(std::filesystem::path(HUB_PDF_ENGINE_DIR) / "libpdfium.so",
                                  folder.path() / "resources" / "libpdfium.so");
  ASSERT_TRUE(print_pdf_on_queue(document_printer(), tiny_pdf(1), {"auto", "none", 1}, cancel,
                                 doc_env(folder.path())));
  EXPECT_THAT(
      diag_lines_with("pdfium.dll="),
      ::testing::Contains(HasSubstr("print_document_windows: pdfium.dll=" +
                                    (folder.path() / "resources" / "libpdfium.so").string())));
}

TEST_F(DocumentTest, ABrokenEngineLibraryIsReportedWithTheLoadersReason) {
  hub::testing::TempDir folder;
  std::ofstream(folder.path() / "libpdfium.so") << "not a library";
  const auto pdf = tiny_pdf(1);
  // Bound once per process: the broken library is tried in a process that has bound nothing.
  hub::testing::in_fresh_process([&] {
    const std::atomic<bool> cancel{false};
    auto r = print_pdf_on_queue(document_printer(), pdf, {"auto", "none", 1}, cancel,
                                doc_env(folder.path()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PrintErrorKind::DocEngineMissing);
    EXPECT_THAT(r.error().payload(), StartsWith("打印组件加载失败（"));
    EXPECT_THAT(r.error().payload(), ::testing::EndsWith("），请重装 Lumarok，或先用浏览器打印"));
  });
}

TEST_F(DocumentTest, PrinterAndFileChecksComeBeforeAnyPrinting) {
  const auto pdf = tiny_pdf(1);
  base::PrinterEntry label = document_printer();
  label.kind = "label";
  auto r = print(pdf, label);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            PrintError::doc_kind_mismatch("「Office」是标签打印机，打单据请选普通打印机"));

  for (const std::string bytes : {"%PDF", "%PDFx-1.4 and more", "hello world"}) {
    SCOPED_TRACE(bytes);
    auto bad = print(write("bad.pdf", bytes));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), PrintError::doc_invalid_pdf("文档内容不是有效的 PDF，已取消打印"));
  }
  auto gone = print(dir_.path() / "missing.pdf");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), PrintErrorKind::DocInvalidPdf);
  EXPECT_TRUE(diag_lines_with("print_document 完成").empty());
  EXPECT_TRUE(diag_lines_with("print_document 失败").empty());

  auto usb = print(pdf, document_printer("usb"));
  ASSERT_FALSE(usb);
  EXPECT_EQ(usb.error(),
            PrintError::doc_failed(
                "文档打印暂不支持 USB "
                "直连的打印机，请把这台打印机装成系统打印机（打印队列/CUPS）或用网络连接"));
  auto odd = print(pdf, document_printer("Spooler"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), PrintError::bad_address("未知连接方式: Spooler"));
  EXPECT_TRUE(queues_->calls().empty());
  EXPECT_THAT(
      diag_lines_with("print_document 失败"),
      ElementsAre(HasSubstr("engine=pdfium+gdi code=DOC_PRINT_FAILED"),
                  HasSubstr("engine=pdfium+gdi code=PRINT_FAILED err=未知连接方式: Spooler")));
}

TEST_F(DocumentTest, TheEntryAndClosingLinesTellWhatWasPrinted) {
  const auto pdf = tiny_pdf(2);
  ASSERT_TRUE(print(pdf, document_printer(), {"a4", "long", 150}));
  EXPECT_THAT(diag_lines_with("print_document 入口"),
              ElementsAre(HasSubstr(fmt::format(
                  "[Office|spooler:Q1] print_document 入口: connection=spooler kind=document "
                  "address=Q1 file={} bytes={} copies=99 paper=a4 duplex=long",
                  pdf.string(), std::filesystem::file_size(pdf)))));
  EXPECT_THAT(
      diag_lines_with("print_document 完成"),
      ElementsAre(HasSubstr("[Office|spooler:Q1] print_document 完成: engine=pdfium+gdi 耗时=")));
  EXPECT_THAT(diag_lines_with("print_document_windows: 共"),
              ElementsAre(HasSubstr("print_document_windows: 共 2 页，耗时=")));
  EXPECT_THAT(diag_lines_with("gdi: 第"), ElementsAre(HasSubstr("gdi: 第 1/1 次发送完成（2 页）")));
}

TEST_F(DocumentTest, NetworkPrintersGetTheFileUnchangedOncePerCopy) {
  hub::testing::FakePrinter printer;
  const std::string bytes = hub::testing::make_pdf(1, kTinyPt, kTinyPt);
  ASSERT_TRUE(print(write("net.pdf", bytes), document_printer("network", printer.address()),
                    {"auto", "none", 2}));
  printer.wait_received(bytes.size() * 2);
  EXPECT_EQ(printer.received().at(0), bytes + bytes);
}

}  // namespace
}  // namespace hub::print::test
