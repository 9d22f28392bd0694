#include "core/ws/actions_printer.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/config_edit.hpp"
#include "core/base/config_file.hpp"
#include "core/base/log.hpp"
#include "core/base/tokens.hpp"
#include "core/print/printer_records.hpp"
#include "core/print/printer_status.hpp"
#include "core/ws/print_markers.hpp"
#include "core/ws/print_tasks.hpp"

namespace hub::ws {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

spdlog::logger& lg() { return hub::log::get("ws"); }

constexpr double kMaxRequiredInches = 48;

Response printer_not_found(const Request& request, std::string_view device_id) {
  return ws_reply_error(request.id, ErrorCode::DeviceNotFound,
                        fmt::format("未找到打印机: {}", device_id));
}

const json* param(const Request& request, std::string_view key) {
  if (!request.params || !request.params->is_object()) return nullptr;
  auto it = request.params->find(key);
  return it == request.params->end() ? nullptr : &*it;
}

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

// A copy of the configured printer with that id, taken under the read lock.
asio::awaitable<std::optional<base::PrinterEntry>> configured_printer(HubState& state,
                                                                      std::string_view device_id) {
  auto cfg = co_await read_hub_config(state);
  const base::PrinterEntry* found = base::find_printer(*cfg, device_id);
  if (found == nullptr) co_return std::nullopt;
  co_return *found;
}

}  // namespace

asio::awaitable<Response> action_printer_list(const ActionContext& ctx) {
  std::vector<base::PrinterEntry> printers;
  {
    auto cfg = co_await read_hub_config(*ctx.state);
    printers = cfg->printers;
  }
  const std::vector<ProbedPrinter> probed =
      co_await probe_printers(std::move(printers), print_task_env());
  json items = json::array();
  for (const ProbedPrinter& p : probed) {
    items.push_back(print::printer_list_item_json(
        {p.printer, std::string(print::printer_state_text(p.state))}));
  }
  co_return ws_reply_ok(ctx.request.id, json{{"printers", std::move(items)}});
}

asio::awaitable<Response> action_printer_print(const ActionContext& ctx) {
  const Request& request = ctx.request;
  const std::string device_id = param_device_id(request);
  std::string zpl(param_text(request, "data").value_or(""));
  const std::uint32_t copies = label_copies(request);
  std::optional<base::PaperSize> required = required_paper(request);
  if (device_id.empty() || zpl.empty()) {
    co_return ws_reply_error_text(request.id, ErrorCode::BadRequest, "device_id 和 data 必填");
  }
  std::optional<base::PrinterEntry> printer = co_await configured_printer(*ctx.state, device_id);
  if (!printer) co_return printer_not_found(request, device_id);

  std::string job_id = base::new_uuid_v4();
  lg().info(fmt::runtime(kLabelJobReceivedLog), job_id, printer->name, device_id, copies,
            zpl.size());
  std::optional<std::string> paper_label;
  if (printer->paper) paper_label = base::paper_size_label(*printer->paper);

  LabelJob job{
      .printer = *printer,
      .zpl = std::move(zpl),
      .required_paper = std::move(required),
      .copies = copies,
      .diag_printer = *printer,
      .job_id = job_id,
      .printer_name = printer->name,
      .paper_label = std::move(paper_label),
      .state = ctx.state,
      .events = ctx.state->events,
      .env = print_task_env(),
  };
  start_print_label_job(co_await asio::this_coro::executor, std::move(job));
  co_return ws_reply_ok(request.id, json{{"job_id", std::move(job_id)}});
}

asio::awaitable<Response> action_printer_status(const ActionContext& ctx) {
  const std::string device_id = param_device_id(ctx.request);
  std::optional<base::PrinterEntry> printer = co_await configured_printer(*ctx.state, device_id);
  if (!printer) co_return printer_not_found(ctx.request, device_id);
  const print::PrinterState state =
      co_await print::query_printer_status(std::move(*printer), transport_env(print_task_env()));
  co_return ws_reply_ok(ctx.request.id,
                        json{{"state", std::string(print::printer_state_text(state))}});
}

asio::awaitable<Response> action_printer_set_default(const ActionContext& ctx) {
  const Request& request = ctx.request;
  const std::string device_id = param_device_id(request);
  if (device_id.empty()) {
    co_return ws_reply_error_text(request.id, ErrorCode::BadRequest, "device_id 必填");
  }
  auto cfg = co_await write_hub_config(*ctx.state);
  const base::PrinterEntry* found = base::find_printer(*cfg, device_id);
  if (found == nullptr) co_return printer_not_found(request, device_id);
  // Label and document printers each keep a default of their own.
  const std::string kind = found->kind;
  for (base::PrinterEntry& p : cfg->printers) {
    if (p.kind != kind) continue;
    bool& flag = kind == "document" ? p.is_default_document : p.is_default;
    flag = p.device_id == device_id;
  }
  if (auto saved = base::save_hub_config(*cfg); !saved) {
    co_return ws_reply_error(request.id, ErrorCode::Internal, "保存失败: " + saved.error());
  }
  lg().info("已设本 Hub 默认打印机（{}）：{}", kind, device_id);
  co_return ws_reply_ok(request.id, json{{"kind", kind}, {"ok", true}});
}

}  // namespace hub::ws
