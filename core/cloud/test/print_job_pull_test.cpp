// The pull of queued print jobs: its encoded queries, the fallback to the older columns, the
// rows one after another, and a real document queue.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cloud/print_job_texts.hpp"
#include "core/cloud/test/print_job_fixture.hpp"
#include "core/platform/base64.hpp"
#include "core/platform/print_queue.hpp"
#include "testing/log_capture.hpp"
#include "testing/private_cupsd.hpp"
#include "testing/test_pdf.hpp"

namespace hub::cloud::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tests here fill the fake cloud's table, start one pull, wait for it with get(), and then
// judge it from outside: by the requests the fake recorded, the status left in each row, and what
// the printer and the print queues received. A test sets mapping_ before it starts the pull,
// because a pull with no mapped device sends nothing.
class PrintJobPull : public PrintJobFixture {
 protected:
  // Only the label printer is configured by default. set_printers replaces the whole list, so a
  // test that adds the Office queue has to name the label printer again.
  void SetUp() override {
    set_printers(
        {printer("net:" + label_.address(), "Label A", "network", label_.address(), "label")});
  }
  // Holds the targets of all GETs in sending order, which mixes page queries with the reads of
  // single documents. Tests that need them apart look for "&limit=" or "select=document_content".
  std::vector<std::string> pull_targets() const {
    std::vector<std::string> out;
    for (const auto& r : requests_to("GET")) out.push_back(r.target);
    return out;
  }
  // The ids claimed, in claiming order.
  std::vector<std::string> claims() const {
    std::vector<std::string> out;
    for (const auto& r : requests_to("PATCH")) {
      // A claim is the PATCH that still demands the queued status; the PATCH that stores the
      // result filters by id alone and is skipped here. The decoded id filter reads "eq.p1", and
      // dropping its first three characters leaves "p1".
      if (r.target.ends_with("&status=eq.queued")) out.push_back(r.query("id")->substr(3));
    }
    return out;
  }
  // The device list goes in already percent-encoded and with its parentheses, as in "(%22a1%22)".
  // The organization is fixed to the fixture's "org-1", so a test that changes it has to spell out
  // its own target.
  static std::string page_filter(std::string_view devices) {
    return "/rest/v1/print_jobs?organization_id=eq.org-1&status=eq.queued&device_id=in." +
           std::string(devices);
  }
  // Joined to page_filter this gives the complete target, which is compared character by
  // character, so the order of the parameters counts too. The id after created_at settles the
  // order of rows created at the same moment.
  static std::string page_rest(std::string_view columns) {
    return fmt::format("&order=created_at.asc,id.asc&limit={}&select={}", kPullPageRows, columns);
  }

  // As a member of the derived class it is destroyed before the base destructor stops the runtime.
  // A test must therefore let its pull end before it returns, which get() on the future ensures.
  hub::testing::FakePrinter label_;
};

TEST_F(PrintJobPull, AnEmptyMappingSendsNothing) {
  start_pull().get();
  // Looks at requests of every method, so neither a query with an empty device list nor a claim
  // may go out.
  EXPECT_THAT(fake_.requests(), IsEmpty());
}

TEST_F(PrintJobPull, QueryValuesArriveIntact) {
  // A bare "#" would begin the URL's fragment and cut the filter down to "eq.ORG", which is
  // exactly the organization of the row "other-org" below.
  client_.organization_id = "ORG#1";
  // The repeated pair stays in the query twice: the list is sent as mapped, without removing
  // duplicates.
  mapping_ = {{"a,1", "Label A"}, {"b2", "Office"}, {"a,1", "Label A"}};
  fake_.put_rows("print_jobs", json::array({{{"id", "other-org"},
                                             {"organization_id", "ORG"},
                                             {"device_id", "a,1"},
                                             {"status", "queued"}},
                                            {{"id", "mine"},
                                             {"organization_id", "ORG#1"},
                                             {"device_id", "a,1"},
                                             {"zpl_content", "^XA^XZ"},
                                             {"status", "queued"}},
                                            {{"id", "split-id"},
                                             {"organization_id", "ORG#1"},
                                             {"device_id", "1"},
                                             {"status", "queued"}}}));
  hub::testing::LogCapture log("cloud");
  start_pull().get();
  EXPECT_THAT(pull_targets(),
              ElementsAre("/rest/v1/print_jobs?organization_id=eq.ORG%231&status=eq.queued"
                          "&device_id=in.(%22a%2C1%22,%22b2%22,%22a%2C1%22)" +
                          page_rest(kPullColumns)));
  // The raw target above pins the encoding; the decoded values here show that the server gets back
  // the original "#", quotes and commas.
  EXPECT_EQ(fake_.requests()[0].query("organization_id"), "eq.ORG#1");
  EXPECT_EQ(fake_.requests()[0].query("device_id"), R"(in.("a,1","b2","a,1"))");
  EXPECT_EQ(row_in_table("other-org").value("status", ""), "queued");
  // The comma inside a device id neither loses its jobs nor lets in the jobs of a device "1".
  EXPECT_EQ(row_in_table("mine").value("status", ""), "done");
  EXPECT_EQ(row_in_table("split-id").value("status", ""), "queued");
}

TEST_F(PrintJobPull, AFailedFirstQueryFallsBackToTheOlderColumns) {
  mapping_ = {{"a1", "Label A"}};
  // The scripted answer serves one GET only, so the second query reaches the table and gets its
  // rows.
  fake_.script({.method = "GET",
                .target_prefix = "/rest/v1/print_jobs",
                .status = 400,
                .body = "no paper_w_in"});
  // The 9 by 9 inch paper would be a requirement on the label if these two columns were read; the
  // older column list leaves them out.
  queue({{"id", "r1"},
         {"organization_id", "org-1"},
         {"device_id", "a1"},
         {"zpl_content", "^XA^XZ"},
         {"paper_w_in", 9},
         {"paper_h_in", 9}});
  hub::testing::LogCapture log("cloud");
  start_pull().get();
  const std::string filter = page_filter("(%22a1%22)");
  EXPECT_THAT(pull_targets(),
              ElementsAre(filter + page_rest(kPullColumns), filter + page_rest(kPullOlderColumns)));
  EXPECT_EQ(log.lines_with("warning ").at(0),
            "warning " + fmt::format(fmt::runtime(kPullFallbackLog),
                                     "Supabase 400 Bad Request: no paper_w_in"));
  // Without the paper columns the label has no requirement.
  EXPECT_EQ(row_in_table("r1").value("status", ""), "done");

  fake_.clear_requests();
  // Two failures cover both the first query and its fallback. The pull then gives up: two GETs, no
  // third attempt, and a single error line. A 503 leads to the fallback just as the 400 did.
  fake_.script({.method = "GET",
                .target_prefix = "/rest/v1/print_jobs",
                .status = 503,
                .body = "a",
                .times = 2});
  hub::testing::LogCapture again("cloud");
  start_pull().get();
  EXPECT_EQ(pull_targets().size(), 2u);
  EXPECT_THAT(again.lines_with("error "),
              ElementsAre("error " + fmt::format(fmt::runtime(kPullFailedLog),
                                                 "Supabase 503 Service Unavailable: a")));
}

TEST_F(PrintJobPull, RowsRunOneAfterAnotherInReplyOrder) {
  mapping_ = {{"a1", "Label A"}};
  for (const char* id : {"p1", "p2", "p3"}) {
    queue(
        {{"id", id}, {"organization_id", "org-1"}, {"device_id", "a1"}, {"zpl_content", "^XA^XZ"}});
  }
  start_pull().get();
  std::vector<std::string> patches;
  for (const auto& r : requests_to("PATCH")) patches.push_back(r.target);
  // Each job sends two PATCHes, the claim and then the result. Because p1's result comes before
  // p2's claim, no job is claimed while an earlier one is still running.
  EXPECT_THAT(
      patches,
      ElementsAre("/rest/v1/print_jobs?id=eq.p1&status=eq.queued", "/rest/v1/print_jobs?id=eq.p1",
                  "/rest/v1/print_jobs?id=eq.p2&status=eq.queued", "/rest/v1/print_jobs?id=eq.p2",
                  "/rest/v1/print_jobs?id=eq.p3&status=eq.queued", "/rest/v1/print_jobs?id=eq.p3"));
  EXPECT_EQ(label_.connections(), 3u);
}

// More queued jobs than a page holds, and documents that together are more than one reply may
// carry: every job prints, oldest first (rows created together in id order), each once.
TEST_F(PrintJobPull, ABacklogBeyondAPageAndTheReplyCapPrintsInFullInOrderOnce) {
  set_printers({printer("net:" + label_.address(), "Label A", "network", label_.address(), "label"),
                printer("spooler:Office", "Office", "spooler", "Office", "document")});
  mapping_ = {{"a1", "Label A"}, {"b2", "Office"}};
  // The cap is 1,048,576 bytes. Two documents of about 400 KB would fit in one reply, but three
  // would not, so a page that carried the contents of all its documents could fail.
  client_.body_limit = std::size_t{1} << 20;
  // 300 KB of PDF (a comment pads its content), 400 KB as base64.
  const std::string document = platform::base64_encode(hub::testing::make_pdf_with_content(
      {72, 72}, "%" + std::string(300000, 'x') + "\n0 0 10 10 re f"));
  // Two full pages and seven rows more, so the third page is a short one.
  const std::size_t total = 2 * kPullPageRows + 7;
  std::vector<json> rows;
  std::vector<std::string> order, labels;
  // The ids are padded to three digits so that their text order is their number order: "job-009"
  // sorts before "job-010". Without that, rows sharing a creation time would come back in another
  // order than the one expected.
  for (std::size_t i = 0; i < total; ++i) {
    const std::string id = fmt::format("job-{:03}", i);
    // Ten rows share each creation time, as one insert of many gives them.
    json row = {{"id", id},
                {"organization_id", "org-1"},
                {"status", "queued"},
                {"created_at", fmt::format("2025-03-01T08:00:{:02}.5+00:00", i / 10)}};
    // Picks i = 5, 23, 41, 59, 77 and 95, which spreads six documents among the labels.
    if (i % 18 == 5) {
      row.update({{"job_kind", "document"}, {"device_id", "b2"}, {"document_content", document}});
    } else {
      // Each label carries its own id, so the data the printer received can be matched to the job
      // that sent it.
      row.update({{"device_id", "a1"}, {"zpl_content", "^XA^FD" + id + "^FS^XZ"}});
      labels.push_back(id);
    }
    order.push_back(id);
    rows.push_back(std::move(row));
  }
  // Stored newest first: only the order the pull asks for puts them right.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) fake_.put_rows("print_jobs", *it);

  start_pull().get();
  // Equality with the full list proves three things at once: no job is missing, none is claimed
  // twice, and labels and documents share one sequence.
  EXPECT_EQ(claims(), order);
  for (const std::string& id : order) EXPECT_EQ(row_in_table(id).value("status", ""), "done") << id;
  const auto received = label_.received();
  // Has to be fatal, since the loop below indexes received by the positions in labels.
  ASSERT_EQ(received.size(), labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_THAT(received[i], ::testing::HasSubstr("^FD" + labels[i] + "^FS")) << i;
  }
  const auto documents = queues_->documents();
  EXPECT_EQ(documents.size(), 6u);
  for (const auto& d : documents) EXPECT_TRUE(d.finished);
  EXPECT_THAT(temp_files(), IsEmpty());
  // Three pages, then one read per document.
  std::size_t pages = 0;
  for (const std::string& t : pull_targets()) pages += t.find("&limit=") != std::string::npos;
  EXPECT_EQ(pages, 3u);
  // With six documents this makes nine GETs in total, so a document's content is fetched for its
  // own job and not read a second time.
  EXPECT_EQ(pull_targets().size(), 3u + documents.size());
}

TEST_F(PrintJobPull, ADocumentThatCannotBeReadStaysQueuedAndTheRestRun) {
  set_printers({printer("net:" + label_.address(), "Label A", "network", label_.address(), "label"),
                printer("spooler:Office", "Office", "spooler", "Office", "document")});
  mapping_ = {{"a1", "Label A"}, {"b2", "Office"}};
  const std::string pdf = platform::base64_encode(hub::testing::make_pdf(1, 72, 72));
  struct Case {
    const char* name;
    // Holds only the status and body; the method and target are filled in inside the loop because
    // the target contains the case's document id.
    hub::testing::FakeAnswer document_reply;
    const char* log_format;
  };
  const Case cases[] = {
      {"read failed", {.status = 503, .body = "down"}, kPullDocumentFailedLog.data()},
      {"taken meanwhile", {.body = "[]"}, kClaimRefusedLog.data()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids of their own per case: the rows of the case before stay in the table.
    const std::string doc = fmt::format("d{}", ++n), label = fmt::format("l{}", n);
    fake_.put_rows("print_jobs", json{{"id", doc},
                                      {"organization_id", "org-1"},
                                      {"status", "queued"},
                                      {"job_kind", "document"},
                                      {"device_id", "b2"},
                                      {"document_content", pdf}});
    queue({{"id", label},
           {"organization_id", "org-1"},
           {"device_id", "a1"},
           {"zpl_content", "^XA^XZ"}});
    hub::testing::FakeAnswer answer = c.document_reply;
    answer.method = "GET";
    // The id in the prefix limits the answer to this case's document; page queries and the other
    // document's read still go to the table.
    answer.target_prefix =
        "/rest/v1/print_jobs?id=eq." + doc + "&status=eq.queued&select=document_content";
    fake_.script(answer);
    // Drops the recorded requests of the previous case but leaves the answer just scripted in
    // force.
    fake_.clear_requests();
    hub::testing::LogCapture log("cloud");
    start_pull().get();
    // The earlier case's document is still queued, and read again.
    EXPECT_EQ(claims().back(), label);
    EXPECT_EQ(row_in_table(doc).value("status", ""), "queued");
    EXPECT_EQ(row_in_table(label).value("status", ""), "done");
    // fmt ignores surplus arguments, so one call serves both formats even where the error text has
    // no placeholder.
    const std::string want = "warning " + fmt::format(fmt::runtime(c.log_format), doc,
                                                      "Supabase 503 Service Unavailable: down");
    EXPECT_THAT(log.lines_with("warning "), ::testing::Contains(want));
  }
  EXPECT_TRUE(queues_->documents().size() == 1u);  // the first case's, once readable again
}

// A document larger than any reply may be can never be read: its job fails once, with a text
// that says why, and no later pull fetches it again.
TEST_F(PrintJobPull, ADocumentPastTheReplyCapFailsItsJobOnce) {
  set_printers({printer("net:" + label_.address(), "Label A", "network", label_.address(), "label"),
                printer("spooler:Office", "Office", "spooler", "Office", "document")});
  mapping_ = {{"a1", "Label A"}, {"b2", "Office"}};
  client_.body_limit = std::size_t{1} << 20;
  // The padding alone is 1 MiB before base64 adds a third, so this one document exceeds the cap by
  // itself.
  const std::string huge = platform::base64_encode(hub::testing::make_pdf_with_content(
      {72, 72}, "%" + std::string(std::size_t{1} << 20, 'x') + "\n0 0 10 10 re f"));
  queue({{"id", "big"},
         {"organization_id", "org-1"},
         {"job_kind", "document"},
         {"device_id", "b2"},
         {"document_content", huge},
         {"created_at", "2025-03-01T08:00:00+00:00"}});
  // Created one second later, so it runs after the oversized job and shows that the failure does
  // not end the pull.
  queue({{"id", "after"},
         {"organization_id", "org-1"},
         {"device_id", "a1"},
         {"zpl_content", "^XA^XZ"},
         {"created_at", "2025-03-01T08:00:01+00:00"}});
  hub::testing::LogCapture log("cloud");
  start_pull().get();
  const std::string text = "文档内容超过 1 MB 的读取上限，无法拉取，已取消打印";
  const json big = row_in_table("big");
  EXPECT_EQ(big.value("status", ""), "failed");
  EXPECT_EQ(big.value("error", ""), text);
  EXPECT_EQ(row_in_table("after").value("status", ""), "done");
  // Unlike a document whose read merely failed, the oversized one is claimed first and then marked
  // failed.
  EXPECT_THAT(claims(), ElementsAre("big", "after"));
  EXPECT_EQ(log.count("error " + fmt::format(fmt::runtime(kJobFailedLog), "big", text)), 1u);
  EXPECT_TRUE(queues_->documents().empty());

  fake_.clear_requests();
  start_pull().get();
  // The failed row no longer matches the queued filter, so its document is not requested again.
  for (const std::string& t : pull_targets()) EXPECT_EQ(t.find("select=document_content"), t.npos);
  EXPECT_THAT(claims(), IsEmpty());
}

TEST_F(PrintJobPull, ADocumentPrintsAtAPrivateCupsd) {
  if (!hub::testing::PrivateCupsd::installed()) GTEST_SKIP() << "cupsd not installed";
  hub::testing::PrivateCupsd cupsd;
  cupsd.add_queue("Office");
  // Replaces the fixture's recording queues, and has to happen before the pull starts, since the
  // job prints through env_.
  env_.print.queues = platform::print_queue::cups_backend(cupsd.server());
  set_printers({printer("spooler:Office", "Office", "spooler", "Office", "document")});
  mapping_ = {{"b2", "Office"}};
  queue({{"id", "doc-1"},
         {"organization_id", "org-1"},
         {"device_id", "b2"},
         {"job_kind", "document"},
         {"copies", 2},
         {"document_content", platform::base64_encode(hub::testing::make_pdf(1, 72, 72))}});
  start_pull().get();
  EXPECT_EQ(row_in_table("doc-1").value("status", ""), "done");
  // The row can be done before cupsd has finished with the job, so its state is read only after
  // this wait. Two copies still make one job.
  const auto jobs = cupsd.wait_jobs_done("Office");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].state, "completed");
  EXPECT_FALSE(cupsd.output("Office").empty());
  EXPECT_THAT(temp_files(), IsEmpty());
}

}  // namespace
}  // namespace hub::cloud::test
