#include "core/print/print_actions.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/config_edit.hpp"
#include "core/print/printer_records.hpp"

namespace hub::print {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using ws::ErrorCode;
using ws::Request;
using ws::Response;

constexpr double kMaxRequiredInches = 48;

using ws::param;

// A non-negative JSON integer gives its low 32 bits (0 stays 0); anything else gives 1.
std::uint32_t label_copies(const Request& request) {
  const json* v = param(request, "copies");
  if (v == nullptr || !v->is_number_unsigned()) return 1;
  return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

std::optional<double> param_number(const Request& request, std::string_view key) {
  const json* v = param(request, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

bool usable_inches(double v) { return v > 0 && v <= kMaxRequiredInches; }

// Only a pair of sizes within (0, 48] inches is a requirement; anything else is none.
std::optional<base::PaperSize> required_paper(const Request& request) {
  const auto w = param_number(request, "required_w_in");
  const auto h = param_number(request, "required_h_in");
  if (!w || !h || !usable_inches(*w) || !usable_inches(*h)) return std::nullopt;
  return base::manual_paper_size(static_cast<float>(*w), static_cast<float>(*h));
}

// Only a JSON true.
bool param_true(const Request& request, std::string_view key) {
  const json* v = param(request, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The reply of a refused request; `missing` is the action's text for a required input.
Response refusal(const Request& request, const RequestError& error, std::string_view device_id,
                 std::string_view missing) {
  switch (error.kind) {
    case RequestError::Kind::MissingInput:
      return ws::ws_reply_error_text(request.id, ErrorCode::BadRequest, missing);
    case RequestError::Kind::BadDeviceId:
      return ws::ws_reply_error_text(request.id, ErrorCode::BadRequest,
                                     "device_id 格式须为 usb:…、net:ip:port 或 spooler:打印机名");
    case RequestError::Kind::PrinterNotFound:
      return ws::ws_reply_error(request.id, ErrorCode::DeviceNotFound,
                                fmt::format("未找到打印机: {}", device_id));
    case RequestError::Kind::SaveFailed:
      break;
  }
  return ws::ws_reply_error(request.id, ErrorCode::Internal, "保存失败: " + error.save_error);
}

asio::awaitable<Response> device_register(PrintService& service, const Request& request) {
  PrinterRegistration registration{
      .device_id = std::string(ws::param_text(request, "device_id").value_or("")),
      .name = std::string(ws::param_text(request, "name").value_or("")),
      .kind = std::nullopt,
      .is_default = param_true(request, "is_default"),
  };
  if (auto kind = ws::param_text(request, "kind")) registration.kind = std::string(*kind);
  const std::string device_id = registration.device_id;
  auto registered = co_await service.register_printer(std::move(registration));
  if (!registered) {
    co_return refusal(request, registered.error(), device_id, "device_id 和 name 必填");
  }
  co_return ws::ws_reply_ok(request.id, json{{"ok", true}});
}

asio::awaitable<Response> printer_list(PrintService& service, const Request& request) {
  const std::vector<ProbedPrinter> probed = co_await service.list_printers();
  json items = json::array();
  for (const ProbedPrinter& p : probed) {
    items.push_back(printer_list_item_json({p.printer, std::string(printer_state_text(p.state))}));
  }
  co_return ws::ws_reply_ok(request.id, json{{"printers", std::move(items)}});
}

asio::awaitable<Response> printer_print(PrintService& service, const Request& request) {
  LabelRequest label{
      .device_id = ws::param_device_id(request),
      .zpl = std::string(ws::param_text(request, "data").value_or("")),
      .copies = label_copies(request),
      .required_paper = required_paper(request),
  };
  const std::string device_id = label.device_id;
  auto job_id = co_await service.print_label(std::move(label));
  if (!job_id) co_return refusal(request, job_id.error(), device_id, "device_id 和 data 必填");
  co_return ws::ws_reply_ok(request.id, json{{"job_id", std::move(*job_id)}});
}

asio::awaitable<Response> printer_status(PrintService& service, const Request& request) {
  const std::string device_id = ws::param_device_id(request);
  auto state = co_await service.printer_status(device_id);
  if (!state) co_return refusal(request, state.error(), device_id, {});  // only not found
  co_return ws::ws_reply_ok(request.id, json{{"state", std::string(printer_state_text(*state))}});
}

asio::awaitable<Response> printer_set_default(PrintService& service, const Request& request) {
  const std::string device_id = ws::param_device_id(request);
  auto kind = co_await service.set_default_printer(device_id);
  if (!kind) co_return refusal(request, kind.error(), device_id, "device_id 必填");
  co_return ws::ws_reply_ok(request.id, json{{"kind", std::move(*kind)}, {"ok", true}});
}

using Operation = asio::awaitable<Response> (*)(PrintService&, const Request&);

// The request outlives the awaitable: the dispatcher awaits a handler at once.
ws::ActionHandler handler(PrintService& service, Operation operation) {
  return [&service, operation](const ws::ActionContext& ctx) {
    return operation(service, ctx.request);
  };
}

}  // namespace

void register_print_actions(ws::ActionTable& table, PrintService& service) {
  table.add("device.register", ws::TokenRule::Paired, handler(service, device_register));
  table.add("printer.list", ws::TokenRule::Paired, handler(service, printer_list));
  table.add("printer.print", ws::TokenRule::Paired, handler(service, printer_print));
  table.add("printer.status", ws::TokenRule::Paired, handler(service, printer_status));
  table.add("printer.set_default", ws::TokenRule::Paired, handler(service, printer_set_default));
}

}  // namespace hub::print
