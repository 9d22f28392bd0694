#include "core/diag/diag_event.hpp"

#include <utility>

#include "core/base/log.hpp"
#include "core/base/log_excerpt.hpp"

namespace hub::diag {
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

DiagEvent diag_event_with_printer(DiagEvent event, const base::PrinterEntry& printer) {
  event.device_id = printer.device_id;
  event.printer = DiagEventPrinter{printer.name, printer.model, printer.connection};
  return event;
}

boost::asio::awaitable<void> enqueue_diag_event(ws::HubState& /*state*/, DiagEvent event) {
  // Until the on-disk queue exists the event is only kept in the log.
  hub::log::get("diag").info("诊断事件（队列尚未启用）: step={} code={} message={}",
                             log::log_excerpt(event.step), event.error_code.value_or("-"),
                             log::log_excerpt(event.message));
  co_return;
}

}  // namespace hub::diag
