#include "core/base/diag_event.hpp"

#include <gtest/gtest.h>

namespace hub::base {
namespace {

TEST(DiagEvent, ConstructorsSetTheLevelAndLeaveTheRestAbsent) {
  const DiagEvent w = diag_event_warning("cloud_sync", "CLOUD_DOWN", "断开");
  EXPECT_EQ(w, (DiagEvent{"warning", "cloud_sync", "CLOUD_DOWN", "断开", {}, {}, {}}));
  const DiagEvent e = diag_event_error("print", std::nullopt, "m");
  EXPECT_EQ(e, (DiagEvent{"error", "print", std::nullopt, "m", {}, {}, {}}));
}

TEST(DiagEvent, WithPrinterReplacesDeviceAndPrinter) {
  base::PrinterEntry p;
  p.device_id = "p1";
  p.name = "前台";
  p.connection = "network";
  DiagEvent e = diag_event_error("print", "PRINT_FAILED", "m");
  e.device_id = "old";
  e.printer = DiagEventPrinter{"old", "old", "usb"};
  e.job_id = "j1";
  e = diag_event_with_printer(std::move(e), p);
  EXPECT_EQ(e.device_id, "p1");
  EXPECT_EQ(e.printer, (DiagEventPrinter{"前台", std::nullopt, "network"}));
  EXPECT_EQ(e.job_id, "j1");
  p.model = "ZD421";
  EXPECT_EQ(diag_event_with_printer(e, p).printer->model, "ZD421");
}

}  // namespace
}  // namespace hub::base
