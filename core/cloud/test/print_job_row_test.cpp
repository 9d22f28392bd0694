// How a print_jobs row is read, and the strict decoding of its document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/json_parse.hpp"
#include "core/base/json_util.hpp"
#include "core/cloud/print_job.hpp"
#include "core/cloud/print_job_texts.hpp"

namespace hub::cloud {
namespace {

using nlohmann::json;

// As the REST client hands rows over: through the project's own JSON reader.
json wire(std::string_view text) {
  auto parsed = base::parse_json(text);
  EXPECT_TRUE(parsed) << text;
  // The failed expectation above does not stop the test, so unreadable text yields a null value
  // here instead of dereferencing an empty result.
  return parsed ? base::to_nlohmann(*parsed) : json();
}

TEST(PrintJobRow, RowsWithoutATextIdAreIgnored) {
  // The id has to be a non-empty string: the number 7 is not converted. The last two inputs are
  // not objects at all, and they too give an empty result rather than an exception.
  for (const char* text :
       {R"({})", R"({"id":7})", R"({"id":""})", R"({"id":null})", R"([])", R"("id")"}) {
    EXPECT_FALSE(read_print_job_row(wire(text))) << text;
  }
}

TEST(PrintJobRow, FieldsFallBackToTheirDefaults) {
  // A value of the wrong type counts as absent: the number 5 gives an empty device id, null gives
  // the kind "label", and the missing copies become 1. An empty zpl_content is treated like a
  // missing one.
  const auto row = read_print_job_row(
      wire(R"({"id":"j1","device_id":5,"job_kind":null,"zpl_content":"","document_content":3,)"
           R"("paper_w_in":"4","paper_h_in":true})"));
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (PrintJobRow{"j1", "", "label", std::nullopt, std::nullopt, 1, std::nullopt,
                               std::nullopt}));

  const auto full = read_print_job_row(
      wire(R"({"id":"j2","device_id":"d","job_kind":"Document","zpl_content":"^XA^XZ",)"
           R"("document_content":"JVBERi0=","copies":2,"paper_w_in":4,"paper_h_in":6.5})"));
  ASSERT_TRUE(full);
  // The kind keeps its capital letter as sent, and the whole number 4 is read as 4.0.
  EXPECT_EQ(*full, (PrintJobRow{"j2", "d", "Document", "^XA^XZ", "JVBERi0=", 2, 4.0, 6.5}));
}

TEST(PrintJobRow, CopiesAreANonNegativeIntegerThatFits32Bits) {
  // Zero is a valid count and stays 0, while whatever is invalid becomes 1. 2^32 + 1 would also
  // wrap to 1, so only the multiples of 2^32, which would wrap to 0, expose wrapping. "3.0" is
  // refused although it is whole, because JSON reads it as a floating-point number.
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"3", 3},
      {"0", 0},
      {"4294967295", 4294967295u},
      // Above 2^32 - 1 a count is invalid: wrapping would turn 2^32 into no copy at all.
      {"4294967297", 1},
      {"4294967296", 1},
      {"8589934592", 1},
      {"18446744073709551615", 1},
      {"3.0", 1},
      {"-2", 1},
      {"\"3\"", 1},
      {"null", 1},
      {"2.5", 1},
      {"[2]", 1},
  };
  for (const auto& [copies, want] : cases) {
    const auto row = read_print_job_row(wire(R"({"id":"j","copies":)" + copies + "}"));
    ASSERT_TRUE(row) << copies;
    EXPECT_EQ(row->copies, want) << copies;
  }
}

TEST(PrintJobRow, PaperRequirementNeedsBothSizesAboveZero) {
  struct Case {
    std::string sizes;
    std::optional<base::PaperSize> want;
  };
  // One missing, non-numeric, zero or negative size drops the whole requirement; no half of it is
  // kept.
  const std::vector<Case> cases = {
      {R"("paper_w_in":4,"paper_h_in":6)", base::PaperSize{4, 6, "manual"}},
      {R"("paper_w_in":2.25,"paper_h_in":1.25)", base::PaperSize{2.25f, 1.25f, "manual"}},
      {R"("paper_w_in":4,"paper_h_in":0)", std::nullopt},
      {R"("paper_w_in":-4,"paper_h_in":6)", std::nullopt},
      {R"("paper_w_in":4)", std::nullopt},
      {R"("paper_w_in":4,"paper_h_in":"6")", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto row = read_print_job_row(wire(R"({"id":"j",)" + c.sizes + "}"));
    ASSERT_TRUE(row) << c.sizes;
    EXPECT_EQ(required_label_paper(*row), c.want) << c.sizes;
  }
}

TEST(DecodeDocumentBase64, FaultsInTheirOrder) {
  struct Case {
    std::string text;
    std::expected<std::string, std::string> want;
  };
  const auto fault = [](std::string_view m) { return std::unexpected(std::string(m)); };
  // The length is checked over the whole text before any character: the line break makes nine
  // characters and is a length fault, while the space makes eight and is an alphabet fault. Empty
  // text is a length fault, not an empty document. Padding is accepted only at the end of the last
  // group.
  const std::vector<Case> cases = {
      {"JVBERi0=", "%PDF-"},
      {"JVBE", "%PD"},
      {"JVBERg==", "%PDF"},
      {"JVBERi0", fault(kBase64LengthText)},
      {"JV=E", fault(kBase64PaddingText)},
      {"JVBE\nRi0=", fault(kBase64LengthText)},
      {"JVBE Ri0", fault(kBase64AlphabetText)},
      {"", fault(kBase64LengthText)},
      // The "=" rules are checked before the alphabet within a group, and earlier groups first.
      {"J-==", fault(kBase64AlphabetText)},
      {"J-=A", fault(kBase64PaddingText)},
      {"JV==JVBE", fault(kBase64PaddingText)},
      {"J===", fault(kBase64PaddingText)},
      {"JVB-JV=E", fault(kBase64AlphabetText)},
      {"JVB_", fault(kBase64AlphabetText)},
      // Leftover low bits of the last character are ignored.
      {"JVBERh==", "%PDF"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_document_base64(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace hub::cloud
