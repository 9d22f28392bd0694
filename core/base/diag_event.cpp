#include "core/base/diag_event.hpp"

#include <utility>

namespace hub::base {
namespace {

DiagEvent make_event(std::string_view level, std::string_view step,
                     std::optional<std::string_view> error_code, std::string_view message) {
  DiagEvent e;
  e.level = std::string(level);
  e.step = std::string(step);
  if (error_code) e.error_code = std::string(*error_code);
  e.message = std::string(message);
  return e;
}

}  // namespace

DiagEvent diag_event_warning(std::string_view step, std::optional<std::string_view> error_code,
                             std::string_view message) {
  return make_event("warning", step, error_code, message);
}

DiagEvent diag_event_error(std::string_view step, std::optional<std::string_view> error_code,
                           std::string_view message) {
  return make_event("error", step, error_code, message);
}

DiagEvent diag_event_with_printer(DiagEvent event, const PrinterEntry& printer) {
  event.device_id = printer.device_id;
  event.printer = DiagEventPrinter{printer.name, printer.model, printer.connection};
  return event;
}

}  // namespace hub::base
