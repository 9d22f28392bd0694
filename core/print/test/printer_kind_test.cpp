#include "core/print/printer_kind.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hub::print {
namespace {

TEST(GuessPrinterKind, LabelWordsInAnyLetterCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zebra ZD421", "label"},    {"GODEX THERMAL", "label"}, {"Generic Zpl", "label"},
      {"BarCode 3000", "label"},   {"Label Writer", "label"},  {"斑马 zebra", "label"},
      {"HP LaserJet", "document"}, {"Brother HL", "document"}, {"", "document"},
      {"Zeb ra", "document"},      {"ＺＥＢＲＡ", "document"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(guess_printer_kind(name), kind) << name;
}

}  // namespace
}  // namespace hub::print
