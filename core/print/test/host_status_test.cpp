#include "core/print/host_status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hub::print {
namespace {

using State = PrinterState;

TEST(PrinterState, TextsInTheirOrder) {
  const std::string_view texts[] = {"ready",  "out_of_paper", "ribbon_out", "head_open",
                                    "paused", "offline",      "unknown"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(printer_state_text(static_cast<State>(i)), texts[i]);
  }
}

TEST(HostStatusQuery, FiveBytes) {
  EXPECT_EQ(kHostStatusQuery, std::string("\x7E\x48\x53\x0D\x0A"));
}

// A standard three-frame reply with the four flags set as given.
std::string reply(bool paper_out, bool paused, bool head_up, bool ribbon_out) {
  const auto flag = [](bool on) { return on ? "1" : "0"; };
  return std::string("\x02") + "030," + flag(paper_out) + "," + flag(paused) +
         ",1245,000,0,0,0,000,0,0,0\x03\r\n" + "\x02" + "001,0," + flag(head_up) + "," +
         flag(ribbon_out) + ",0,2,4,0,00000000,1,000\x03\r\n" + "\x02" + "1234,0\x03\r\n";
}

struct StatusCase {
  std::string name;
  std::string bytes;
  State expected;
};

TEST(ParseHostStatus, Cases) {
  const StatusCase cases[] = {
      {"all clear", reply(false, false, false, false), State::Ready},
      {"paper out", reply(true, false, false, false), State::OutOfPaper},
      {"paper out wins over pause", reply(true, true, false, false), State::OutOfPaper},
      {"paper out wins over ribbon", reply(true, false, true, true), State::OutOfPaper},
      {"ribbon out", reply(false, false, false, true), State::RibbonOut},
      {"ribbon out wins over head up", reply(false, false, true, true), State::RibbonOut},
      {"head up", reply(false, false, true, false), State::HeadOpen},
      {"head up wins over pause", reply(false, true, true, false), State::HeadOpen},
      {"paused", reply(false, true, false, false), State::Paused},
      {"first frame only",
       "\x02"
       "030,0,0,1245,000,0,0,0,000,0,0,0\x03",
       State::Ready},
      {"first frame only, paused",
       "\x02"
       "030,0,1\x03",
       State::Paused},
      {"two fields",
       "\x02"
       "030,1\x03",
       State::OutOfPaper},
      {"one empty field", "\x02\x03", State::Ready},
      {"bytes before the first STX",
       "noise\x02"
       "030,1\x03",
       State::OutOfPaper},
      {"blanks around a flag",
       "\x02"
       "030, 1\t,0\x03",
       State::OutOfPaper},
      {"unicode blanks around a flag",
       "\x02"
       "030,\u3000"
       "1\u00A0,0\x03",
       State::OutOfPaper},
      {"a flag must be exactly 1",
       "\x02"
       "030,01,2\x03",
       State::Ready},
      {"an invalid byte is not white space",
       "\x02"
       "030,1\xFF\x03",
       State::Ready},
      {"second frame without its ETX",
       "\x02"
       "030,0,0\x03\x02"
       "001,0,1,1",
       State::Ready},
      {"flags of a third frame do not count",
       "\x02"
       "0,0\x03\x02"
       "0,0\x03\x02"
       "0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,1\x03",
       State::Ready},
      {"empty", "", State::Unknown},
      {"cut before the first ETX",
       "\x02"
       "030,1,1,1245",
       State::Unknown},
      {"no STX", "030,1\x03", State::Unknown},
      {"ETX before the first STX",
       "\x03\x02"
       "030,1\x03",
       State::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_host_status(c.bytes), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace hub::print
