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

class PrintJobPull : public PrintJobFixture {
 protected:
  void SetUp() override {
    set_printers(
        {printer("net:" + label_.address(), "Label A", "network", label_.address(), "label")});
  }
  std::vector<std::string> pull_targets() const {
    std::vector<std::string> out;
    for (const auto& r : requests_to("GET")) out.push_back(r.target);
    return out;
  }

  hub::testing::FakePrinter label_;
};

TEST_F(PrintJobPull, AnEmptyMappingSendsNothing) {
  start_pull().get();
  EXPECT_THAT(fake_.requests(), IsEmpty());
}

TEST_F(PrintJobPull, QueryValuesArriveIntact) {
  client_.organization_id = "ORG#1";
  mapping_ = {{"a,1", "Label A"}, {"b2", "Office"}, {"a,1", "Label A"}};
  fake_.put_rows("print_jobs", json::array({{{"id", "other-org"},
                                             {"organization_id", "ORG"},
                                             {"device_id", "a,1"},
                                             {"status", "queued"}}}));
  hub::testing::LogCapture log("cloud");
  start_pull().get();
  EXPECT_THAT(pull_targets(),
              ElementsAre("/rest/v1/print_jobs?organization_id=eq.ORG%231&status=eq.queued"
                          "&device_id=in.(a%2C1,b2,a%2C1)&order=created_at.asc&select=" +
                          std::string(kPullColumns)));
  EXPECT_EQ(fake_.requests()[0].query("organization_id"), "eq.ORG#1");
  EXPECT_EQ(fake_.requests()[0].query("device_id"), "in.(a,1,b2,a,1)");
  EXPECT_EQ(row_in_table("other-org").value("status", ""), "queued");
}

TEST_F(PrintJobPull, AFailedFirstQueryFallsBackToTheOlderColumns) {
  mapping_ = {{"a1", "Label A"}};
  fake_.script({.method = "GET",
                .target_prefix = "/rest/v1/print_jobs",
                .status = 400,
                .body = "no paper_w_in"});
  queue({{"id", "r1"},
         {"organization_id", "org-1"},
         {"device_id", "a1"},
         {"zpl_content", "^XA^XZ"},
         {"paper_w_in", 9},
         {"paper_h_in", 9}});
  hub::testing::LogCapture log("cloud");
  start_pull().get();
  const std::string filter =
      "/rest/v1/print_jobs?organization_id=eq.org-1&status=eq.queued&device_id=in.(a1)"
      "&order=created_at.asc&select=";
  EXPECT_THAT(pull_targets(), ElementsAre(filter + std::string(kPullColumns),
                                          filter + std::string(kPullOlderColumns)));
  EXPECT_EQ(log.lines_with("warning ").at(0),
            "warning " + fmt::format(fmt::runtime(kPullFallbackLog),
                                     "Supabase 400 Bad Request: no paper_w_in"));
  // Without the paper columns the label has no requirement.
  EXPECT_EQ(row_in_table("r1").value("status", ""), "done");

  fake_.clear_requests();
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
  EXPECT_THAT(
      patches,
      ElementsAre("/rest/v1/print_jobs?id=eq.p1&status=eq.queued", "/rest/v1/print_jobs?id=eq.p1",
                  "/rest/v1/print_jobs?id=eq.p2&status=eq.queued", "/rest/v1/print_jobs?id=eq.p2",
                  "/rest/v1/print_jobs?id=eq.p3&status=eq.queued", "/rest/v1/print_jobs?id=eq.p3"));
  EXPECT_EQ(label_.connections(), 3u);
}

TEST_F(PrintJobPull, ADocumentPrintsAtAPrivateCupsd) {
  if (!hub::testing::PrivateCupsd::installed()) GTEST_SKIP() << "cupsd not installed";
  hub::testing::PrivateCupsd cupsd;
  cupsd.add_queue("Office");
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
  const auto jobs = cupsd.wait_jobs_done("Office");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].state, "completed");
  EXPECT_FALSE(cupsd.output("Office").empty());
  EXPECT_THAT(temp_files(), IsEmpty());
}

}  // namespace
}  // namespace hub::cloud::test
