/*
 * Turns seven request actions into calls on the print service. register_print_actions enters each
 * action in the table with a handler, wrapped in text bounds, that runs one coroutine; the
 * coroutine reads the JSON members it needs, awaits the service and builds the reply. Optional
 * members are read leniently, falling back to a default instead of an error, while an error the
 * service reports goes through refusal, which picks its code and text. The handlers keep only a
 * reference to the service, so it has to outlive the table.
 */
#include "core/print/print_actions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/config_edit.hpp"
#include "core/base/text_bounds.hpp"
#include "core/print/print_texts.hpp"
#include "core/print/printer_records.hpp"
#include "core/ws/param_bounds.hpp"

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
  // The JSON library stores a parsed 3 as unsigned, -3 as signed and 3.0 as floating, so only the
  // first passes.
  if (v == nullptr || !v->is_number_unsigned()) return 1;
  // 4294967298 gives 2 here, where document_copies gives 99.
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
  // One bad half drops the whole requirement: 4 by 6 is kept, while 4 by 0, 4 by 50 or 4 alone
  // gives none. The sizes are known to be in range before they are narrowed to float.
  if (!w || !h || !usable_inches(*w) || !usable_inches(*h)) return std::nullopt;
  return base::manual_paper_size(static_cast<float>(*w), static_cast<float>(*h));
}

// A non-negative JSON integer clamped to 1..99; anything else gives 1.
std::uint32_t document_copies(const Request& request) {
  const json* v = param(request, "copies");
  if (v == nullptr || !v->is_number_unsigned()) return 1;
  // Clamped while still 64 bits wide, then narrowed: 0 gives 1, and 4294967297 gives 99 instead of
  // wrapping round to 1.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v->get<std::uint64_t>(), 1, 99));
}

// The member when it is exactly one of the two known texts, else the fallback.
std::string param_choice(const Request& request, std::string_view key, std::string_view a,
                         std::string_view b, std::string_view fallback) {
  const std::optional<std::string_view> v = ws::param_text(request, key);
  // An absent member equals neither text, so *v is read only when there is a value. The match is
  // exact: "A4" is not "a4" and gives the fallback.
  if (v == a || v == b) return std::string(*v);
  return std::string(fallback);
}

// Only a JSON true.
bool param_true(const Request& request, std::string_view key) {
  const json* v = param(request, key);
  // The type is tested first because get<bool>() throws on any other type; 1 and "true" count as
  // false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The reply of a refused request; `missing` is the action's text for a required input.
Response refusal(const Request& request, const RequestError& error, std::string_view device_id,
                 std::string_view missing) {
  // The switch has no default, so a compiler that checks enum switches can point out a kind added
  // without a case here; such a kind would get the save-failed reply at the end.
  switch (error.kind) {
    case RequestError::Kind::MissingInput:
      return ws::ws_reply_error_text(request.id, ErrorCode::BadRequest, missing);
    case RequestError::Kind::BadDeviceId:
      return ws::ws_reply_error_text(request.id, ErrorCode::BadRequest,
                                     "device_id 格式须为 usb:…、net:ip:port 或 spooler:打印机名");
    case RequestError::Kind::PrinterNotFound:
      return ws::ws_reply_error(request.id, ErrorCode::DeviceNotFound,
                                fmt::format("未找到打印机: {}", device_id));
    case RequestError::Kind::BadEncoding:
      return ws::ws_reply_error(
          request.id, ErrorCode::DocInvalidPdf,
          fmt::format("单据文件生成失败，请重试；还不行改用浏览器打印（编码损坏: {}）",
                      error.detail));
    case RequestError::Kind::DocumentTooLarge:
      return ws::ws_reply_error_text(request.id, ErrorCode::DocTooLarge,
                                     "单据文件太大，请拆分后分批打印");
    case RequestError::Kind::NotPdf:
      return ws::ws_reply_error_text(request.id, ErrorCode::DocInvalidPdf,
                                     "单据文件生成失败，请重试；还不行改用浏览器打印");
    case RequestError::Kind::KindMismatch:
      // fmt::runtime moves the check of the pattern from compile time to this call: a pattern that
      // asks for more than this one argument throws here.
      return ws::ws_reply_error(request.id, ErrorCode::DocPrinterKindMismatch,
                                fmt::format(fmt::runtime(kDocKindMismatch), error.detail));
    case RequestError::Kind::TempFileFailed:
      return ws::ws_reply_error(request.id, ErrorCode::Internal,
                                "写入临时文件失败: " + error.detail);
    case RequestError::Kind::SaveFailed:
      break;
  }
  return ws::ws_reply_error(request.id, ErrorCode::Internal, "保存失败: " + error.detail);
}

asio::awaitable<Response> device_register(PrintService& service, const Request& request) {
  // An absent member becomes empty text; whether that is acceptable is left to the service, whose
  // MissingInput is answered with the text passed to refusal.
  PrinterRegistration registration{
      .device_id = std::string(ws::param_text(request, "device_id").value_or("")),
      .name = std::string(ws::param_text(request, "name").value_or("")),
      .kind = std::nullopt,
      .is_default = param_true(request, "is_default"),
  };
  // Stays unset when the request has no kind text, so the service can tell that from an empty one.
  if (auto kind = ws::param_text(request, "kind")) registration.kind = std::string(*kind);
  // Copied first: the registration is moved into the call, and a refusal still needs the id for
  // its text.
  const std::string device_id = registration.device_id;
  auto registered = co_await service.register_printer(std::move(registration));
  if (!registered) {
    co_return refusal(request, registered.error(), device_id, "device_id 和 name 必填");
  }
  co_return ws::ws_reply_ok(request.id, json{{"ok", true}});
}

asio::awaitable<Response> printer_list(PrintService& service, const Request& request) {
  // This call has no error result, so there is no refusal path; the condition of a printer shows
  // in its state text.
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

asio::awaitable<Response> printer_print_document(PrintService& service, const Request& request) {
  // Unknown choices fall back rather than fail: paper "legal" is passed on as "auto" and a missing
  // duplex as "none".
  DocumentRequest document{
      .device_id = ws::param_device_id(request),
      .data_base64 = std::string(ws::param_text(request, "data_base64").value_or("")),
      .file_name = std::string(ws::param_text(request, "file_name").value_or("")),
      .options = {.paper = param_choice(request, "paper", "a4", "letter", "auto"),
                  .duplex = param_choice(request, "duplex", "long", "short", "none"),
                  .copies = document_copies(request)},
  };
  const std::string device_id = document.device_id;
  auto job_id = co_await service.print_document(std::move(document));
  if (!job_id) {
    co_return refusal(request, job_id.error(), device_id, "device_id 和 data_base64 必填");
  }
  co_return ws::ws_reply_ok(request.id, json{{"job_id", std::move(*job_id)}});
}

asio::awaitable<Response> printer_discover(PrintService& service, const Request& request) {
  co_await service.start_discovery();
  co_return ws::ws_reply_ok(request.id, json{{"started", true}});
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

// The request outlives the awaitable: the dispatcher awaits a handler at once. Every action
// takes a device id that may reach a log line or the configuration.
ws::ActionHandler handler(PrintService& service, Operation operation,
                          std::vector<ws::TextBound> more_bounds = {}) {
  std::vector<ws::TextBound> bounds = {{"device_id", base::kMaxDeviceIdChars}};
  // Extra bounds add to the device_id one and do not replace it.
  bounds.insert(bounds.end(), more_bounds.begin(), more_bounds.end());
  // The lambda is no coroutine itself: it returns the operation's awaitable, which refers to the
  // service and the request but not to the lambda. The operation pointer is captured by value
  // because the parameter ends with this function.
  return ws::with_text_bounds(std::move(bounds),
                              [&service, operation](const ws::ActionContext& ctx) {
                                return operation(service, ctx.request);
                              });
}

}  // namespace

// Every action here uses the Paired token rule. The extra bounds cover free texts beside the
// device id: name and kind on registration, file_name on documents. A new action that reads
// another such text needs its bound listed here too, since the handler adds only device_id by
// itself.
void register_print_actions(ws::ActionTable& table, PrintService& service) {
  table.add("device.register", ws::TokenRule::Paired,
            handler(service, device_register,
                    {{"name", base::kMaxNameChars}, {"kind", base::kMaxNameChars}}));
  table.add("printer.list", ws::TokenRule::Paired, handler(service, printer_list));
  table.add("printer.print", ws::TokenRule::Paired, handler(service, printer_print));
  table.add("printer.print_document", ws::TokenRule::Paired,
            handler(service, printer_print_document, {{"file_name", base::kMaxNameChars}}));
  table.add("printer.discover", ws::TokenRule::Paired, handler(service, printer_discover));
  table.add("printer.status", ws::TokenRule::Paired, handler(service, printer_status));
  table.add("printer.set_default", ws::TokenRule::Paired, handler(service, printer_set_default));
}

}  // namespace hub::print
