/*
 * Checks that document_job_new limits the number of copies and keeps both texts as given.
 */
#include "core/print/doc_options.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace hub::print {
namespace {

TEST(DocumentJob, CopiesClampedToOneThroughNinetyNine) {
  // Zero is raised to 1. UINT32_MAX would end up as 1 if it became a negative int before the limit
  // applied.
  const std::pair<std::uint32_t, std::uint32_t> copies[] = {
      {0, 1}, {1, 1}, {2, 2}, {98, 98}, {99, 99}, {100, 99}, {150, 99}, {UINT32_MAX, 99},
  };
  for (const auto& [given, expected] : copies) {
    EXPECT_EQ(document_job_new(given, "a4", "long").copies, expected) << given;
  }
  // The texts pass through unchanged, whatever they are.
  EXPECT_EQ(document_job_new(3, "A4", "Long"), (DocPrintOptions{"A4", "Long", 3}));
  EXPECT_EQ(document_job_new(1, "", ""), (DocPrintOptions{"", "", 1}));
}

}  // namespace
}  // namespace hub::print
