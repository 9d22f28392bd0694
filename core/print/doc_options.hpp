#pragma once
// The print options of a document job.
#include <cstdint>
#include <string>
#include <string_view>

namespace hub::print {

// What a document job hands to the document printer.
struct DocPrintOptions {
  std::string paper;
  std::string duplex;
  std::uint32_t copies = 1;
  friend bool operator==(const DocPrintOptions&, const DocPrintOptions&) = default;
};

// The texts as given; copies 0 becomes 1 and anything above 99 becomes 99.
DocPrintOptions document_job_new(std::uint32_t copies, std::string_view paper,
                                 std::string_view duplex);

// Paper "auto", duplex "none", one copy.
DocPrintOptions default_doc_print_options();

}  // namespace hub::print
