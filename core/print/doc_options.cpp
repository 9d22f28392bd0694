/*
 * Limits copies to 1..99 and passes paper and duplex texts through unchecked.
 */
#include "core/print/doc_options.hpp"

#include <algorithm>

namespace hub::print {
namespace {

constexpr std::uint32_t kMaxDocCopies = 99;

}  // namespace

DocPrintOptions document_job_new(std::uint32_t copies, std::string_view paper,
                                 std::string_view duplex) {
  // 0 copies gives 1, 250 gives 99; the views are copied, so the result outlives them.
  return DocPrintOptions{std::string(paper), std::string(duplex),
                         std::clamp<std::uint32_t>(copies, 1, kMaxDocCopies)};
}

DocPrintOptions default_doc_print_options() { return DocPrintOptions{"auto", "none", 1}; }

}  // namespace hub::print
