#pragma once
// The one-page PDF of the document test print, written object by object: Letter size, four
// lines of Helvetica, plain 7-bit ASCII, its bytes fixed by the title, the printer name and
// the time.
#include <string>
#include <string_view>

namespace hub::print {

// The body of a PDF literal string: "(", ")" and "\" escaped, blank to "~" copied, every
// other character (a whole UTF-8 sequence, or one invalid byte) written as one "?".
std::string pdf_text_escape(std::string_view utf8);

// The test page stamped with the current local time.
std::string build_test_page_pdf(std::string_view printer_name, std::string_view title);

// The test page stamped with `time_text` as it stands.
std::string build_test_page_pdf(std::string_view printer_name, std::string_view title,
                                std::string_view time_text);

}  // namespace hub::print
