// The print operations called directly, as a UI command or a cloud job calls them: refusals
// come back as typed errors, not reply texts.
#include "core/print/print_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/base/config_file.hpp"
#include "core/print/test/print_fixture.hpp"

namespace hub::print::test {
namespace {

namespace asio = boost::asio;
using Kind = RequestError::Kind;

// Drops the value of a successful call and gives nullopt, which equals no Kind, so a call that
// should have been refused but went through fails the comparison.
template <typename T>
std::optional<Kind> refusal_of(const std::expected<T, RequestError>& r) {
  if (r) return std::nullopt;
  return r.error().kind;
}

class PrintServiceCalls : public PrintFixture {
 protected:
  // Runs after the base constructor has built the service. The service works on the same config
  // store, so it sees this printer without being rebuilt.
  PrintServiceCalls() { set_printers({printer_entry("usb:1", "P", "usb", "S1")}); }
};

TEST_F(PrintServiceCalls, RefusalsAreTypedAndChangeNothing) {
  using Call = std::function<asio::awaitable<std::optional<Kind>>(PrintService&)>;
  // A call and the kind of refusal it must end in. The service is passed in, so the table can be
  // built without touching it.
  struct Case {
    std::string what;
    Call call;
    Kind expected;
  };
  // Inputs are named before they are awaited: g++ 12 relocates aggregate temporaries of a
  // co_await expression bitwise, which breaks their short strings.
  const Case cases[] = {
      {"label without a printer",
       [](PrintService& s) -> asio::awaitable<std::optional<Kind>> {
         LabelRequest in{"", "^XA^XZ", 1, std::nullopt};
         co_return refusal_of(co_await s.print_label(std::move(in)));
       },
       Kind::MissingInput},
      {"label without data",
       [](PrintService& s) -> asio::awaitable<std::optional<Kind>> {
         LabelRequest in{"usb:1", "", 1, std::nullopt};
         co_return refusal_of(co_await s.print_label(std::move(in)));
       },
       Kind::MissingInput},
      {"label for an unknown printer",
       [](PrintService& s) -> asio::awaitable<std::optional<Kind>> {
         // The data is valid here, so that only the unknown id can be the cause of the refusal.
         LabelRequest in{"usb:2", "^XA^XZ", 1, std::nullopt};
         co_return refusal_of(co_await s.print_label(std::move(in)));
       },
       Kind::PrinterNotFound},
      {"status of an unknown printer",
       [](PrintService& s) -> asio::awaitable<std::optional<Kind>> {
         // Differs from the configured "usb:1" only in case: ids are matched exactly.
         co_return refusal_of(co_await s.printer_status("USB:1"));
       },
       Kind::PrinterNotFound},
      {"default without a printer",
       [](PrintService& s) -> asio::awaitable<std::optional<Kind>> {
         co_return refusal_of(co_await s.set_default_printer(""));
       },
       Kind::MissingInput},
      {"default of an unknown printer",
       [](PrintService& s) -> asio::awaitable<std::optional<Kind>> {
         co_return refusal_of(co_await s.set_default_printer("usb:2"));
       },
       Kind::PrinterNotFound},
      {"registration without a name",
       [](PrintService& s) -> asio::awaitable<std::optional<Kind>> {
         PrinterRegistration in{"usb:2", "", std::nullopt, false};
         co_return refusal_of(co_await s.register_printer(std::move(in)));
       },
       Kind::MissingInput},
      {"registration of an unknown connection",
       [](PrintService& s) -> asio::awaitable<std::optional<Kind>> {
         // Has a name, unlike the case before, so it gets past the check for missing input and is
         // refused for its id.
         PrinterRegistration in{"lpt:1", "P", std::nullopt, false};
         co_return refusal_of(co_await s.register_printer(std::move(in)));
       },
       Kind::BadDeviceId},
  };
  // A copy taken before the calls, compared with the list after all of them: a refused default or
  // registration must not leave a half-made change.
  const auto before = printers();
  for (const Case& c : cases) {
    EXPECT_EQ(runtime_.block_on(c.call(*service_)), c.expected) << c.what;
  }
  EXPECT_EQ(printers(), before);
  // Not even the registration with a "usb:" id looked at the bus before it was refused.
  EXPECT_TRUE(bus_->events().empty());
}

TEST_F(PrintServiceCalls, FailedSaveKeepsTheChangeAndSaysWhy) {
  std::filesystem::remove(base::config_file_path());
  // Puts a directory with something in it where the config file belongs, so the save can't write
  // or replace the file.
  std::filesystem::create_directories(base::config_file_path() / "inside");
  const auto set = runtime_.block_on(service_->set_default_printer("usb:1"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, Kind::SaveFailed);
  EXPECT_THAT(set.error().detail, ::testing::StartsWith("写入配置失败: "));
  // The change is not rolled back: the printer is the default in memory although the caller was
  // told that saving failed.
  EXPECT_TRUE(printers()[0].is_default);
}

}  // namespace
}  // namespace hub::print::test
