/*
 * Serves the page's printer commands: editing the configured list, searching for printers,
 * printing a test page and estimating what a paper change would affect. Edits check their
 * arguments, take the write lock, change the record, save it and reply before the lock is
 * released. Commands that print or ask the cloud first copy the printer entry out, so that lock is
 * gone before they wait. Test prints run under a deadline, and their two layers of result, the
 * deadline's and the print's, are turned into one text by failure_text.
 */
#include "app/commands/printer_commands.hpp"

#include <fmt/format.h>

#include <cmath>

#include "app/commands/ui_bridge.hpp"
#include "core/base/config_edit.hpp"
#include "core/base/config_file.hpp"
#include "core/base/json_record.hpp"
#include "core/base/log.hpp"
#include "core/cloud/cloud_client.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/platform/utf8.hpp"
#include "core/print/discovery.hpp"
#include "core/print/doc_temp.hpp"
#include "core/print/label.hpp"
#include "core/print/printer_kind.hpp"
#include "core/print/printer_records.hpp"
#include "core/print/test_page.hpp"
#include "core/print/test_print_markers.hpp"
#include "core/print/within_deadline.hpp"

namespace hub::commands {
namespace {

spdlog::logger& lg() { return log::get("ternvale_lumarok"); }

constexpr std::string_view kDeviceIdFormatText =
    "device_id 格式须为 usb:…、net:ip:port 或 spooler:打印机名";
constexpr std::string_view kKindText = "打印机类型只许是 label 或 document，收到：";
constexpr std::string_view kPaperPairText = "宽和高要一起填，或一起清空。";
constexpr std::string_view kNoPaperLog = "未声明";
constexpr std::string_view kLabelTimeoutText =
    "打印机半天没反应，已停止等待。请检查打印机电源和 USB 连接线；还不行就完全退出 Lumarok "
    "再重新打开。";
constexpr std::string_view kDocumentTimeoutText =
    "打印机半天没反应，已停止等待。请检查打印机电源和连接；还不行就完全退出 Lumarok 再重新打开。";
constexpr std::string_view kTestFileWriteText = "写入测试打印文件失败: ";

std::string not_configured() { return std::string(kPrinterNotConfiguredText); }

UiValue printers_json(const base::HubConfig& config) { return record_value(config.printers); }

// Saved: the list after the change; otherwise the save's text (the change stays live).
std::expected<void, std::string> save(const base::HubConfig& config) {
  return base::save_hub_config(config);
}

float float_arg(const std::vector<ArgValue>& a, std::size_t i) { return std::get<float>(a.at(i)); }

// A value of another type, such as the one for a cleared field, counts as absent; a missing index
// still throws.
std::optional<float> optional_float(const std::vector<ArgValue>& a, std::size_t i) {
  if (const auto* f = std::get_if<float>(&a.at(i))) return *f;
  return std::nullopt;
}

// Sets one default flag on the printer of that id and clears it everywhere else.
UiReply set_default_flag(UiServices& s, const std::string& device_id, std::string_view kind,
                         bool base::PrinterEntry::*flag, std::string_view refusal_tail,
                         std::string_view log_text) {
  // The kind is checked under the same lock that the flag is set under, so the printer cannot
  // change kind in between.
  auto config = s.config.write_blocking();
  const base::PrinterEntry* printer = base::find_printer(*config, device_id);
  if (printer == nullptr) return std::unexpected(not_configured());
  if (printer->kind != kind) {
    return std::unexpected("「" + printer->name + std::string(refusal_tail));
  }
  // One pass sets and clears, so with printers A and B, choosing B turns A's flag off in the same
  // save.
  for (auto& p : config->printers) p.*flag = p.device_id == device_id;
  if (auto saved = save(*config); !saved) return std::unexpected(saved.error());
  // The text arrives as a parameter, so fmt cannot check it at compile time and needs runtime();
  // it should hold one placeholder, for the id.
  lg().info(fmt::runtime(log_text), device_id);
  return printers_json(*config);
}

// An empty result means go ahead. Starting counts as go ahead too, so a test print may run before
// the service is up; the three failed states each get their own advice.
std::string ws_refusal(ws::WsStatus status) {
  switch (status) {
    case ws::WsStatus::PortInUseOwn:
      return "Lumarok 已经有一个正在运行了（可能是开机自动启动的）。请关掉这个窗口、用正在运行的"
             "那个；或者从托盘菜单退出它之后再试。";
    case ws::WsStatus::PortInUseOther:
      return "本地打印端口（18443）被其他程序占用，打印服务没有启动。请重启电脑后先打开 Lumarok "
             "再试。";
    case ws::WsStatus::Failed:
      return "打印服务没有启动成功。请从托盘菜单退出 Lumarok 后重新打开再试。";
    case ws::WsStatus::Starting:
    case ws::WsStatus::Running:
      break;
  }
  return {};
}

// Returns a copy, since a pointer into the record is only good while the read lock is held, and
// the callers go on to wait for a printer or the cloud. device_id is taken by value so that it
// lives in this frame across the wait for the lock.
boost::asio::awaitable<std::optional<base::PrinterEntry>> configured_copy(UiServices& s,
                                                                          std::string device_id) {
  auto config = co_await s.config.read();
  const base::PrinterEntry* p = base::find_printer(*config, device_id);
  if (p == nullptr) co_return std::nullopt;
  co_return *p;
}

// What a failed or abandoned print returns; logs it under the printer's name.
template <typename Printed>
std::string failure_text(const Printed& printed, const std::string& name,
                         std::string_view timeout_text, std::string_view timeout_log,
                         std::string_view failed_log) {
  // Two layers can fail. An outer error means the deadline ended the print or the operation itself
  // broke, told apart by timed_out; an inner error came from the print. Callers must rule out
  // success first, as printed->error() is valid only when the inner result failed.
  if (!printed && printed.error().timed_out) {
    lg().error(fmt::runtime(timeout_log), name);
    return std::string(timeout_text);
  }
  // An operation that broke without timing out is given the form of an I/O error, so both
  // remaining cases share one text and one log line.
  const print::PrintError error =
      printed ? printed->error() : print::PrintError::io(printed.error().failure);
  std::string text = print::job_error_text(error);
  lg().error(fmt::runtime(failed_log), name, text);
  return text;
}

boost::asio::awaitable<UiReply> test_label(UiServices& s, base::PrinterEntry printer,
                                           print::PrintTaskEnv env) {
  // The first 16 characters end at the minute: 10 for the date, a space and 5 for the time.
  const std::string zpl = test_label_zpl(
      printer, log::format_local_time(std::chrono::system_clock::now()).substr(0, 16));
  lg().info(fmt::runtime(print::kTestPrintStartLog), printer.name);
  // The operation gets copies: an abandoned one may outlive this frame.
  auto make_op = [&](std::stop_token stop) {
    return print::print_zpl(printer, zpl, 1, std::nullopt, print::transport_env(env),
                            std::move(stop));
  };
  auto bounded = print::within_deadline<std::expected<print::PrintOutcome, print::PrintError>>(
      std::move(make_op), s.label_test_limit, *env.clock, env.wind_down_limit);
  auto printed = co_await std::move(bounded);
  if (printed && *printed) {
    lg().info(fmt::runtime(print::kTestPrintSentLog), printer.name);
    co_return nlohmann::json();
  }
  co_return std::unexpected(failure_text(printed, printer.name, kLabelTimeoutText,
                                         print::kTestPrintTimeoutLog, print::kTestPrintFailedLog));
}

boost::asio::awaitable<UiReply> test_document(UiServices& s, base::PrinterEntry printer,
                                              print::PrintTaskEnv env) {
  const std::string pdf = print::build_test_page_pdf(printer.name, kTestPageTitle);
  auto path = print::write_temp_document(pdf, kTestDocFilePrefix);
  if (!path) co_return std::unexpected(std::string(kTestFileWriteText) + path.error());
  lg().info(fmt::runtime(print::kDocumentTestPrintStartLog), printer.name);
  const print::DocPrintOptions options = print::default_doc_print_options();
  auto make_op = [&](std::stop_token stop) {
    return print::print_document(printer, *path, options, print::document_env(env),
                                 std::move(stop));
  };
  auto bounded = print::within_deadline<std::expected<void, print::PrintError>>(
      std::move(make_op), s.document_test_limit, *env.clock, env.wind_down_limit);
  auto printed = co_await std::move(bounded);
  // The print has ended or been stopped (the deadline's wind-down): the file goes now.
  print::remove_temp_document(*path);
  // The result is looked at after the file removal, so the removal covers failed and timed-out
  // tests as well.
  if (printed && *printed) {
    lg().info(fmt::runtime(print::kDocumentTestPrintSentLog), printer.name);
    co_return nlohmann::json();
  }
  co_return std::unexpected(failure_text(printed, printer.name, kDocumentTimeoutText,
                                         print::kDocumentTestPrintTimeoutLog,
                                         print::kDocumentTestPrintFailedLog));
}

// A missing key, a null and a number sent as a string all read as absent.
std::optional<float> json_inches(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return static_cast<float>(it->get<double>());
}

}  // namespace

std::expected<std::pair<std::string, std::string>, std::string> printer_connection_of(
    std::string_view id) {
  using Pair = std::pair<std::string, std::string>;
  // Cuts off the known prefix and keeps the rest unchanged: "usb:abc" gives usb and abc,
  // "spooler:Office" gives spooler and Office. The net: prefix becomes the connection name
  // "network". Prefixes are case-sensitive.
  if (id.size() >= 4) {
    if (id.starts_with("usb:")) return Pair{"usb", std::string(id.substr(4))};
    if (id.starts_with("net:")) return Pair{"network", std::string(id.substr(4))};
    if (id.size() >= 8 && id.starts_with("spooler:")) {
      return Pair{"spooler", std::string(id.substr(8))};
    }
    // Such a row could never print: print queues are spooler rows.
    if (id.starts_with("cups:")) return std::unexpected(std::string(kCupsIdText));
  }
  return std::unexpected(std::string(kDeviceIdFormatText));
}

bool paper_within_bounds(float w_in, float h_in) {
  auto ok = [](float v) { return v > 0.0f && v <= kMaxPaperInches; };  // NaN fails both
  return ok(w_in) && ok(h_in);
}

std::string test_label_name(std::string_view name) {
  std::string cleaned;
  // Every byte dropped here is below 0x80, so it is never part of a multi-byte UTF-8 character,
  // and removing it cannot split one.
  for (unsigned char c : name) {
    if (c == '^' || c == '~' || c < 0x20 || c == 0x7f) continue;
    cleaned.push_back(static_cast<char>(c));
  }
  cleaned = platform::to_valid_utf8(cleaned);
  // The first 40 characters (a character is a lead byte and its continuation bytes).
  std::size_t chars = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted; the increment sits behind &&,
  // so it runs only for other bytes. The cut falls where character 41 starts: byte 40 for plain
  // ASCII, byte 120 when each character takes three bytes. A shorter name comes back whole.
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    if ((static_cast<unsigned char>(cleaned[i]) & 0xC0) != 0x80 && chars++ == kTestLabelNameChars) {
      return cleaned.substr(0, i);
    }
  }
  return cleaned;
}

std::string test_label_zpl(const base::PrinterEntry& printer, std::string_view time_text) {
  // ^CI28 makes the printer read the fields as UTF-8, which a name outside ASCII needs. The four
  // fields stack downwards from y 40 to y 210.
  return fmt::format(
      "^XA^CI28^FO40,40^A0N,48,48^FD{}^FS^FO40,110^A0N,32,32^FD{}^FS^FO40,160^A0N,28,28^FD{}^FS^"
      "FO40,210^A0N,28,28^FDConnection: {}^FS^XZ",
      kTestLabelTitle, test_label_name(printer.name), time_text, printer.connection);
}

// A row that lacks either size is left out, so the total covers jobs of known size only: three
// rows, one with a null width, count as two at most. The caller checks that jobs is an array.
std::uint64_t count_unfit_jobs(const nlohmann::json& jobs, const base::PaperSize& paper) {
  std::uint64_t unfit = 0;
  for (const auto& row : jobs) {
    if (!row.is_object()) continue;
    const auto w = json_inches(row, "paper_w_in");
    const auto h = json_inches(row, "paper_h_in");
    if (!w || !h) continue;
    if (!print::label_fits_paper(paper, base::manual_paper_size(*w, *h))) ++unfit;
  }
  return unfit;
}

UiReply list_configured_printers(UiServices& s, const std::vector<ArgValue>&) {
  return printers_json(*s.config.read_blocking());
}

UiReply register_printer(UiServices& s, const std::vector<ArgValue>& args) {
  const std::string& device_id = text_arg(args, 0);
  auto connection = printer_connection_of(device_id);
  if (!connection) return std::unexpected(connection.error());
  const std::string& name = text_arg(args, 1);
  const bool is_default = std::get<bool>(args.at(2));
  std::string kind;
  if (const auto* given = std::get_if<std::string>(&args.at(3))) {
    kind = *given;
  } else {
    kind = print::guess_printer_kind(name);
  }
  auto config = s.config.write_blocking();
  base::PrinterEntry entry{.device_id = device_id,
                           .name = name,
                           .model = std::nullopt,
                           .connection = std::move(connection->first),
                           .address = std::move(connection->second),
                           .is_default = is_default,
                           .paper = std::nullopt,
                           .is_default_document = false,
                           .kind = kind};
  // Registering again keeps the paper and the default-document flag the entry already had, as the
  // new entry is built without them. A new document printer starts at 8.5 by 11 inches, one of
  // another kind at 4 by 6. known points into the list, so it is read before the upsert changes
  // that list.
  if (const base::PrinterEntry* known = base::find_printer(*config, device_id)) {
    entry.paper = known->paper;
    entry.is_default_document = known->is_default_document;
  } else {
    entry.paper = kind == "document" ? base::manual_paper_size(8.5f, 11.0f)
                                     : base::manual_paper_size(4.0f, 6.0f);
  }
  base::upsert_printer(*config, std::move(entry));
  if (auto saved = save(*config); !saved) return std::unexpected(saved.error());
  return nlohmann::json();
}

UiReply remove_printer(UiServices& s, const std::vector<ArgValue>& args) {
  const std::string& device_id = text_arg(args, 0);
  auto config = s.config.write_blocking();
  const base::PrinterEntry* printer = base::find_printer(*config, device_id);
  if (printer == nullptr) return std::unexpected(not_configured());
  // Copied now: printer points into the list, and its entry is gone after the removal while the
  // log still needs the name.
  const std::string name = printer->name;
  base::remove_printer(*config, device_id);
  if (auto saved = save(*config); !saved) return std::unexpected(saved.error());
  lg().info("已移除打印机：{}（{}）", name, device_id);
  return printers_json(*config);
}

UiReply prune_unselected_printers(UiServices& s, const std::vector<ArgValue>& args) {
  const auto& keep = std::get<std::vector<std::string>>(args.at(0));
  auto config = s.config.write_blocking();
  const std::vector<base::PrinterEntry> removed = base::prune_unselected_printers(*config, keep);
  nlohmann::json names = nlohmann::json::array();
  // The reply is the names removed, not the remaining list. When nothing was removed, the empty
  // array goes back without a save.
  if (removed.empty()) return names;
  if (auto saved = save(*config); !saved) return std::unexpected(saved.error());
  for (const auto& p : removed) {
    lg().info("向导替换收口：已移除未勾选打印机「{}」（{}）", p.name, p.device_id);
    names.push_back(p.name);
  }
  return names;
}

UiReply set_printer_kind(UiServices& s, const std::vector<ArgValue>& args) {
  const std::string& device_id = text_arg(args, 0);
  const std::string& kind = text_arg(args, 1);
  // Refused before the lock is taken. These two words are the ones the default-printer commands
  // compare with, so a printer of another kind could become neither default.
  if (kind != "label" && kind != "document") {
    return std::unexpected(std::string(kKindText) + kind);
  }
  auto config = s.config.write_blocking();
  const base::PrinterEntry* printer = base::find_printer(*config, device_id);
  if (printer == nullptr) return std::unexpected(not_configured());
  const std::string name = printer->name;
  base::set_printer_kind(*config, device_id, kind);
  if (auto saved = save(*config); !saved) return std::unexpected(saved.error());
  lg().info("已改打印机类型：{}（{}）→ {}", name, device_id, kind);
  return printers_json(*config);
}

UiReply set_printer_paper(UiServices& s, const std::vector<ArgValue>& args) {
  const std::string& device_id = text_arg(args, 0);
  const auto w = optional_float(args, 1);
  const auto h = optional_float(args, 2);
  // Both sizes or neither: none clears the paper setting, while a width of 4 alone is refused as
  // half a size.
  if (w.has_value() != h.has_value()) return std::unexpected(std::string(kPaperPairText));
  std::optional<base::PaperSize> paper;
  if (w) {
    if (!paper_within_bounds(*w, *h)) return std::unexpected(std::string(kPaperBoundsText));
    paper = base::manual_paper_size(*w, *h);
  }
  auto config = s.config.write_blocking();
  base::PrinterEntry* printer = base::find_printer(*config, device_id);
  if (printer == nullptr) return std::unexpected(not_configured());
  // printer points into the locked record, so this assignment is the edit itself and the save
  // below picks it up.
  printer->paper = paper;
  const std::string name = printer->name;
  if (auto saved = save(*config); !saved) return std::unexpected(saved.error());
  lg().info("已切换「{}」当前装纸：{}", name,
            paper ? base::paper_size_label(*paper) : std::string(kNoPaperLog));
  return printers_json(*config);
}

UiReply set_default_label_printer(UiServices& s, const std::vector<ArgValue>& args) {
  return set_default_flag(s, text_arg(args, 0), "label", &base::PrinterEntry::is_default,
                          "」是普通打印机，不能设为默认标签打印机", "已设默认标签打印机：{}");
}

UiReply set_default_document_printer(UiServices& s, const std::vector<ArgValue>& args) {
  return set_default_flag(s, text_arg(args, 0), "document",
                          &base::PrinterEntry::is_default_document,
                          "」是标签打印机，不能设为默认普通打印机", "已设默认普通打印机：{}");
}

boost::asio::awaitable<UiReply> discover_printers(UiServices& s, std::vector<ArgValue>) {
  if (!s.print_env) co_return std::unexpected(pending_text("cmd_discover_printers"));
  auto search = print::discover_printers(print::discovery_env(s.print_env()));
  auto found = co_await std::move(search);
  co_return record_value(found);
}

boost::asio::awaitable<UiReply> test_print(UiServices& s, std::vector<ArgValue> args) {
  if (!s.print_env) co_return std::unexpected(pending_text("cmd_test_print"));
  // The service status is asked before the printer is looked up, so a service that failed to start
  // is what the user hears about first.
  const ws::WsStatus status = s.ws_status ? s.ws_status() : ws::WsStatus::Starting;
  if (auto refusal = ws_refusal(status); !refusal.empty()) co_return std::unexpected(refusal);
  auto lookup = configured_copy(s, text_arg(args, 0));
  auto printer = co_await std::move(lookup);
  if (!printer) co_return std::unexpected(not_configured());
  print::PrintTaskEnv env = s.print_env();
  // Any kind other than "document" prints the ZPL label.
  if (printer->kind == "document") {
    auto doc = test_document(s, std::move(*printer), env);
    co_return co_await std::move(doc);
  }
  auto label = test_label(s, std::move(*printer), env);
  co_return co_await std::move(label);
}

// Counts the queued cloud jobs that would not fit the new paper. The path runs from the printer's
// name to its cloud device row to that row's queued jobs, and a step that fails gives the unknown
// reply, so the page can tell a failed check from zero. Sizes out of bounds are the exception and
// return an error text.
boost::asio::awaitable<UiReply> get_paper_change_impact(UiServices& s, std::vector<ArgValue> args) {
  const float w = float_arg(args, 1);
  const float h = float_arg(args, 2);
  if (!paper_within_bounds(w, h)) co_return std::unexpected(std::string(kPaperBoundsText));
  const base::PaperSize paper = base::manual_paper_size(w, h);
  // Null stands for not known. spool_pending is null in the successful reply as well.
  const UiValue unknown = ordered_value({{"cloud_unfit", nullptr}, {"spool_pending", nullptr}});
  auto lookup = configured_copy(s, text_arg(args, 0));
  auto printer = co_await std::move(lookup);
  if (!printer) co_return unknown;
  auto loading = cloud::load_cloud_context(s.config);
  auto context = co_await std::move(loading);
  if (!context || !context->hub_row_id) co_return unknown;
  const cloud::CloudClient client = cloud::new_cloud_client(
      context->supabase_url, context->supabase_anon_key, context->organization_id, s.blocking_pool);
  const std::string devices_query =
      "?hub_id=eq." + platform::http::encode_query_value(*context->hub_row_id) + "&select=id,name";
  auto devices_request = cloud::rest_request(client, platform::http::Method::Get, "devices",
                                             devices_query, std::nullopt);
  auto devices = co_await std::move(devices_request);
  if (!devices || !devices->is_array()) co_return unknown;
  std::optional<std::string> row_id;
  bool matched = false;
  for (const auto& row : *devices) {
    if (!row.is_object()) continue;
    auto name = row.find("name");
    // Matched by name, since the query asks for the id and name of each row and the local device
    // id is not among them.
    if (name == row.end() || !name->is_string() || name->get<std::string>() != printer->name) {
      continue;
    }
    // The first row with the name ends the search, even when its id is not text; that case ends as
    // unknown below.
    matched = true;
    auto id = row.find("id");
    if (id != row.end() && id->is_string()) row_id = id->get<std::string>();
    break;
  }
  if (!matched || !row_id) co_return unknown;
  const std::string jobs_query = "?device_id=eq." + platform::http::encode_query_value(*row_id) +
                                 "&status=eq.queued&select=id,paper_w_in,paper_h_in";
  auto jobs_request = cloud::rest_request(client, platform::http::Method::Get, "print_jobs",
                                          jobs_query, std::nullopt);
  auto jobs = co_await std::move(jobs_request);
  // A reply of another shape is a failed check, not "nothing affected".
  if (!jobs || !jobs->is_array()) co_return unknown;
  co_return ordered_value(
      {{"cloud_unfit", count_unfit_jobs(*jobs, paper)}, {"spool_pending", nullptr}});
}

}  // namespace hub::commands
