/*
 * Checks that the log formats of print jobs and the markers used to find those lines agree. Each
 * format is filled in as a job would do it, then searched for the opening or closing markers, and
 * the job id is cut out again the way a reader does it. A reworded format that loses its marker
 * fails here.
 */
#include "core/print/print_markers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

namespace hub::print {
namespace {

constexpr std::string_view kJobId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

bool has_any(std::string_view line, std::span<const std::string_view> markers) {
  return std::ranges::any_of(markers,
                             [&](std::string_view m) { return line.find(m) != line.npos; });
}

// The reader's key: after the first "job_id=", up to a blank, "," or "，".
std::string job_key(std::string_view line) {
  // The line must contain the marker.
  std::string_view rest = line.substr(line.find(kJobIdMarker) + kJobIdMarker.size());
  // A separator that is absent gives npos, the largest value, so min picks the nearest one
  // present; with none, the rest of the line is the key.
  const std::size_t end = std::min({rest.find(' '), rest.find(','), rest.find("，")});
  return std::string(rest.substr(0, end));
}

TEST(PrintMarkers, OpeningLinesOpenTheJobTheyName) {
  // The comma in the printer name and the blank in the file name must not end up in the key or cut
  // it short.
  const std::string lines[] = {
      fmt::format(fmt::runtime(kLabelJobReceivedLog), kJobId, "Zebra, 1", "usb:1", 2, 10),
      fmt::format(fmt::runtime(kDocumentJobReceivedLog), "Laser", "spooler:A", kJobId, "a b.pdf",
                  10, 1, "a4", "none"),
  };
  for (const std::string& line : lines) {
    EXPECT_TRUE(has_any(line, kPrintJobOpenMarkers)) << line;
    EXPECT_EQ(job_key(line), kJobId) << line;
  }
}

TEST(PrintMarkers, ClosingLinesCloseTheJobTheyNameAndOpenNothing) {
  const std::string lines[] = {
      fmt::format(fmt::runtime(kLabelJobPrintedLog), kJobId, "Zebra 1"),
      fmt::format(fmt::runtime(kLabelJobSpooledLog), kJobId, "Zebra 1"),
      fmt::format(fmt::runtime(kLabelJobFailedLog), kJobId, "Zebra 1", "Timeout"),
      fmt::format(fmt::runtime(kDocumentJobPrintedLog), kJobId, "Laser"),
      fmt::format(fmt::runtime(kDocumentJobFailedLog), kJobId, "Laser", "DocFailed(\"x\")"),
  };
  for (const std::string& line : lines) {
    EXPECT_TRUE(has_any(line, kPrintJobCloseMarkers)) << line;
    EXPECT_FALSE(has_any(line, kPrintJobOpenMarkers)) << line;
    EXPECT_EQ(job_key(line), kJobId) << line;
  }
}

}  // namespace
}  // namespace hub::print
