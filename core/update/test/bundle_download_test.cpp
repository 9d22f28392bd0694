/*
 * Tests the verified bundle download against a local fake server, with bodies signed by a
 * throwaway key. Each test scripts one answer, fetches it through the fixture and looks at the
 * body, the progress calls or the error text.
 */
#include "core/update/bundle_download.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/update/test/minisign_cli.hpp"
#include "testing/fake_cloud.hpp"

namespace hub::update {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;

class BundleDownload : public ::testing::Test {
 protected:
  // One key pair serves the whole suite; tests only sign with it and read its public key.
  static void SetUpTestSuite() { key_ = new test::MinisignCli(); }
  static void TearDownTestSuite() { delete key_; }

  // Records each progress call, so a test can compare the pieces and totals with the body.
  std::expected<std::string, std::string> fetch(const std::string& body_signature,
                                                DownloadLimits limits = {}) {
    return download_verified(client_, server_.base_url() + "/b.tar.gz", body_signature,
                             key_->public_key(), limits,
                             [this](std::size_t n, std::optional<std::uint64_t> total) {
                               pieces_.push_back(n);
                               totals_.push_back(total);
                             });
  }
  // The answer is good for one request, so each fetch needs its own call to serve.
  void serve(std::string body, FakeAnswer a = {}) {
    a.target_prefix = "/b.tar.gz";
    a.body = std::move(body);
    a.times = 1;
    server_.script(std::move(a));
  }

  static test::MinisignCli* key_;
  testing::FakeCloud server_;
  // Must be declared after server_, whose certificate it takes when it is built.
  platform::http::Client client_ = platform::http::Client::create_trusting_only(server_.ca_pem());
  std::vector<std::size_t> pieces_;
  std::vector<std::optional<std::uint64_t>> totals_;
};
test::MinisignCli* BundleDownload::key_ = nullptr;

TEST_F(BundleDownload, VerifiedBodyWithProgress) {
  const std::string body(300'000, 'b');
  serve(body);
  auto got = fetch(key_->sign(body));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, body);
  std::size_t sum = 0;
  for (std::size_t n : pieces_) sum += n;
  EXPECT_EQ(sum, body.size());
  // A body of 300,000 bytes has to arrive in several pieces, which shows that progress is reported
  // along the way and not once at the end.
  EXPECT_GT(pieces_.size(), 1u);
  for (const auto& t : totals_) EXPECT_EQ(t, body.size());
}

TEST_F(BundleDownload, NothingUnverifiedComesBack) {
  const std::string body(5000, 'b');
  FakeAnswer slow;
  // The 2.5 s delay outlasts the 1 s stall time set below, so the download is given up before the
  // answer comes.
  slow.delay = 2500ms;
  DownloadLimits stall;
  stall.stall_bytes = 100'000;
  stall.stall_time = 1s;
  DownloadLimits cap;
  // One byte less than the body's 5000, so the cap is tested right at its edge.
  cap.max_bytes = 4999;
  const struct {
    const char* name;
    std::string signature;
    FakeAnswer answer;
    DownloadLimits limits;
    std::string error_start;
  } cases[] = {
      {"signed by another key",
       test::MinisignCli().sign(body),
       {},
       {},
       "the signature was made with another key"},
      {"signature of other bytes",
       key_->sign(body + "x"),
       {},
       {},
       "the signature does not match the bundle"},
      {"over the cap", key_->sign(body), {}, cap, "reply body larger than 4999 bytes"},
      {"stalled", key_->sign(body), slow, stall, "the download stalled or took too long: "},
      {"error status", key_->sign(body), FakeAnswer{.status = 404}, {}, "HTTP status 404"},
  };
  for (const auto& c : cases) {
    serve(body, c.answer);
    auto got = fetch(c.signature, c.limits);
    ASSERT_FALSE(got) << c.name;
    // Only the start is compared, because the stall message goes on with a further cause.
    EXPECT_TRUE(got.error().starts_with(c.error_start)) << c.name << ": " << got.error();
  }
}

}  // namespace
}  // namespace hub::update
