/*
 * Takes each UI call from the page to a command body and sends back its reply. route_ui_call
 * refuses shell operations, then dispatch_ui_command looks the name up in the constant table
 * kCatalogue; the row says whether run_sync answers in the caller's thread or run_async is spawned
 * on services.async_executor. Both runners decode the arguments by the row's rules before they
 * call the body, and both turn an exception from it into a failure reply through body_died.
 * page_reply_text renders a reply as the JSON text the page receives.
 */
#include "app/commands/ui_bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <utility>

#include "app/commands/hub_commands.hpp"
#include "app/commands/printer_commands.hpp"
#include "app/commands/recording_commands.hpp"
#include "app/commands/scale_commands.hpp"
#include "app/commands/update_commands.hpp"
#include "core/base/json_write.hpp"
#include "core/base/log.hpp"
#include "core/rt/task.hpp"

namespace hub::commands {
namespace {

using K = ArgKind;

// C++ has no zero-length arrays, so this holds one row that is never read: none() takes a span of
// length 0 over it for commands without arguments.
constexpr ArgRule kNone[] = {{"", K::Text}};
constexpr std::span<const ArgRule> none() { return std::span<const ArgRule>(kNone, 0); }

// The rule tables from here on give argument names and kinds. A body reads its decoded values by
// position and type, as set_update_settings does with std::get<bool>(args.at(0)) for kAutoUpdate,
// so changing a rule's order or kind means changing the body too.
constexpr ArgRule kLines[] = {{"lines", K::OptionalCount}};
constexpr ArgRule kLogText[] = {{"text", K::Text, kMaxSavedLogChars}};
constexpr ArgRule kRespondDiag[] = {{"requestId", K::Text}, {"approved", K::Boolean}};
// Shared by every deviceId rule and by keepIds and entry, so an id meets the same limit whichever
// command carries it.
constexpr std::size_t kId = base::kMaxDeviceIdChars;
constexpr ArgRule kDeviceId[] = {{"deviceId", K::Text, kId}};
constexpr ArgRule kRegisterPrinter[] = {{"deviceId", K::Text, kId},
                                        {"name", K::Text},
                                        {"isDefault", K::Boolean},
                                        {"kind", K::OptionalText}};
constexpr ArgRule kKeepIds[] = {{"keepIds", K::TextList, kId}};
constexpr ArgRule kPrinterKind[] = {{"deviceId", K::Text, kId}, {"kind", K::Text}};
constexpr ArgRule kPrinterPaper[] = {
    {"deviceId", K::Text, kId}, {"wIn", K::OptionalFloat}, {"hIn", K::OptionalFloat}};
constexpr ArgRule kPaperImpact[] = {
    {"deviceId", K::Text, kId}, {"wIn", K::Float}, {"hIn", K::Float}};
constexpr ArgRule kEntry[] = {{"entry", K::ScaleEntry, kId}};
constexpr ArgRule kCratescopeSettings[] = {{"enabled", K::Boolean},
                                           {"sourceType", K::Text},
                                           {"device", K::Text, base::kMaxUrlChars},
                                           {"ringHours", K::SignedInteger},
                                           {"diskCapGb", K::UnsignedInteger}};
constexpr ArgRule kCredential[] = {{"username", K::Text},
                                   {"password", K::Text, base::kMaxSecretChars}};
constexpr ArgRule kVisionCredential[] = {
    {"sourceId", K::Text}, {"username", K::Text}, {"password", K::Text, base::kMaxSecretChars}};
constexpr ArgRule kSourceId[] = {{"sourceId", K::Text}};
constexpr ArgRule kAutoUpdate[] = {{"autoUpdate", K::Boolean}};
constexpr ArgRule kEnabled[] = {{"enabled", K::Boolean}};
constexpr ArgRule kVersion[] = {{"version", K::Text}};

constexpr Runs S = Runs::Sync;
constexpr Runs A = Runs::Async;

// Row layout: name, how it runs, argument rules, synchronous body, asynchronous body. Asynchronous
// rows therefore need an explicit nullptr in the fourth place. The body must match the runs value,
// since dispatch looks at runs alone: an A row with just a synchronous body would answer with
// pending_text. Names must be unique because the first match wins.
const CommandEntry kCatalogue[] = {
    // Hub identity, pairing, setup, status and log.
    {"cmd_get_hub_info", S, none(), &get_hub_info},
    {"cmd_get_ws_status", S, none(), &get_ws_status},
    {"cmd_get_pairing_code", S, none(), &get_pairing_code},
    {"cmd_regenerate_pairing_code", S, none(), &regenerate_pairing_code},
    {"cmd_get_setup_done", S, none(), &get_setup_done},
    {"cmd_complete_setup", S, none(), &complete_setup},
    {"cmd_get_log_path", S, none(), &get_log_path},
    {"cmd_get_log_tail", S, kLines, &get_log_tail},
    {"cmd_save_log_to_downloads", S, kLogText, &save_log_to_downloads},
    {"cmd_get_host_info", A, none(), nullptr, &get_host_info},
    {"cmd_get_diag_bundle_pending", S, none(), &get_diag_bundle_pending},
    {"cmd_respond_diag_bundle", A, kRespondDiag, nullptr, &respond_diag_bundle},
    // Printers.
    {"cmd_list_configured_printers", S, none(), &list_configured_printers},
    {"cmd_discover_printers", A, none(), nullptr, &discover_printers},
    {"cmd_register_printer", S, kRegisterPrinter, &register_printer},
    {"cmd_remove_printer", S, kDeviceId, &remove_printer},
    {"cmd_prune_unselected_printers", S, kKeepIds, &prune_unselected_printers},
    {"cmd_set_printer_kind", S, kPrinterKind, &set_printer_kind},
    {"cmd_set_printer_paper", S, kPrinterPaper, &set_printer_paper},
    {"cmd_set_default_label_printer", S, kDeviceId, &set_default_label_printer},
    {"cmd_set_default_document_printer", S, kDeviceId, &set_default_document_printer},
    {"cmd_test_print", A, kDeviceId, nullptr, &test_print},
    {"cmd_get_paper_change_impact", A, kPaperImpact, nullptr, &get_paper_change_impact},
    // Scales.
    {"cmd_list_configured_scales", S, none(), &list_configured_scales},
    {"cmd_discover_scales", S, none(), &discover_scales},
    {"cmd_list_scale_presets", S, none(), &list_scale_presets},
    {"cmd_register_scale", S, kEntry, &register_scale},
    {"cmd_remove_scale", S, kDeviceId, &remove_scale},
    {"cmd_set_default_scale", S, kDeviceId, &set_default_scale},
    {"cmd_read_scale_weight", S, kDeviceId, &read_scale_weight},
    {"cmd_scale_test_read", A, kDeviceId, nullptr, &scale_test_read},
    {"cmd_scale_probe_read", A, kEntry, nullptr, &scale_probe_read},
    {"cmd_start_scale_preview", A, kDeviceId, nullptr, &start_scale_preview},
    {"cmd_stop_scale_preview", S, kDeviceId, &stop_scale_preview},
    // Packing video recording and camera credentials.
    {"cmd_get_cratescope_state", A, none(), nullptr, &get_cratescope_state},
    {"cmd_save_cratescope_settings", S, kCratescopeSettings, &save_cratescope_settings},
    {"cmd_open_cratescope_folder", A, none(), nullptr, &open_cratescope_folder},
    {"cmd_set_cratescope_rtsp_secret", S, kCredential, &set_cratescope_rtsp_secret},
    {"cmd_clear_cratescope_rtsp_secret", S, none(), &clear_cratescope_rtsp_secret},
    {"cmd_set_vision_rtsp_secret", S, kVisionCredential, &set_vision_rtsp_secret},
    {"cmd_clear_vision_rtsp_secret", S, kSourceId, &clear_vision_rtsp_secret},
    // Updates and rollback.
    {"cmd_check_update", A, none(), nullptr, &check_update},
    {"cmd_download_and_install_update", A, none(), nullptr, &download_and_install_update},
    {"cmd_get_update_status", S, none(), &get_update_status},
    {"cmd_get_update_settings", S, none(), &get_update_settings},
    {"cmd_set_update_settings", S, kAutoUpdate, &set_update_settings},
    {"cmd_set_full_auto_update", S, kEnabled, &set_full_auto_update},
    {"cmd_postpone_update", S, none(), &postpone_update},
    {"cmd_dismiss_update_banner", S, kVersion, &dismiss_update_banner},
    {"cmd_clear_auto_update_notice", S, none(), &clear_auto_update_notice},
    {"cmd_get_boot_notice", S, none(), &get_boot_notice},
    {"cmd_get_rollback_info", S, none(), &get_rollback_info},
    {"cmd_do_rollback", A, none(), nullptr, &do_rollback},
    {"cmd_mark_app_ready", S, none(), &mark_app_ready},
};

// Lengths of the shortest and longest names in kCatalogue: cmd_test_print has 14 characters,
// cmd_set_default_document_printer has 32. A new command outside this range needs the bounds
// moved, or find_command returns nullptr before it looks at the table.
constexpr std::size_t kShortestName = 14;
constexpr std::size_t kLongestName = 32;

const CommandEntry* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const auto& c : kCatalogue) {
    // The pointer leads into a static table, so run_async can hold the entry by reference after
    // dispatch has returned.
    if (c.name == name) return &c;
  }
  return nullptr;
}

// A body that died is reported like any fatal error and still answers its call.
UiReply body_died(UiServices& services, const CommandEntry& entry, std::exception_ptr e) {
  const std::string what = rt::exception_text(e, "（非字符串 panic payload）");
  if (services.report_panic) services.report_panic(what, entry.name);
  return std::unexpected("命令 " + std::string(entry.name) + " 异常结束: " + what);
}

UiReply run_sync(UiServices& services, const CommandEntry& entry, const UiArgs& args) {
  auto decoded = decode_ui_args(entry.name, entry.args, args);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // Tested after decoding, so bad arguments are reported ahead of a body that is not there.
  if (entry.sync == nullptr) return std::unexpected(pending_text(entry.name));
  try {
    return entry.sync(services, *decoded);
  } catch (...) {
    return body_died(services, entry, std::current_exception());
  }
}

// Arguments and reply are taken by value because the coroutine outlives the frame of
// dispatch_ui_command; services is held by reference and must outlive the task. An awaitable
// starts suspended, so even the decoding and its error reply happen on the executor.
boost::asio::awaitable<void> run_async(UiServices& services, const CommandEntry& entry, UiArgs args,
                                       std::function<void(UiReply)> reply) {
  auto decoded = decode_ui_args(entry.name, entry.args, args);
  if (!decoded) {
    reply(std::unexpected(std::move(decoded.error())));
    co_return;
  }
  if (entry.async == nullptr) {
    reply(std::unexpected(pending_text(entry.name)));
    co_return;
  }
  std::exception_ptr died;
  UiReply result = UiValue();
  try {
    // The body is created inside the try as well, so a throw while creating it is handled like one
    // while it runs.
    auto body = entry.async(services, std::move(*decoded));
    result = co_await std::move(body);
  } catch (...) {
    died = std::current_exception();
  }
  if (died) result = body_died(services, entry, died);
  // Sent outside the try, so an exception thrown by the callback cannot be taken for a dead body
  // and cause a second reply.
  reply(std::move(result));
}

}  // namespace

std::span<const CommandEntry> ui_catalogue() { return kCatalogue; }

// Compact output with non-ASCII text kept as it is. The replace handler puts U+FFFD in place of
// invalid UTF-8, where the default handler would throw. Going through the written text keeps the
// key order, which a plain nlohmann::json would sort.
UiValue ordered_value(const nlohmann::ordered_json& v) {
  return UiValue::written(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string page_reply_text(const UiReply& reply) {
  std::string out;
  base::JsonObjectWriter o(out);
  o.begin();
  base::write_bool(o.key("ok"), reply.has_value());
  if (!reply) {
    base::write_json_string(o.key("error"), reply.error());
  } else if (reply->text) {
    // Appended unescaped, so the text must already be valid JSON: {"b":1,"a":2} reaches the page
    // with b still first.
    o.key("value") += *reply->text;
  } else {
    base::write_json_value(o.key("value"), reply->value);
  }
  o.end();
  return out;
}

std::string pending_text(std::string_view command) {
  return "功能尚未启用: " + std::string(command);
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string acl_refusal_text(std::string_view operation) {
  return "Command " + std::string(operation) + " not allowed by ACL";
}

bool dispatch_ui_command(UiServices& services, UiCall call) {
  const CommandEntry* entry = find_command(call.command);
  if (entry == nullptr) return false;
  if (entry->runs == Runs::Sync) {
    call.reply(run_sync(services, *entry, call.args));
    return true;
  }
  auto task = run_async(services, *entry, std::move(call.args), std::move(call.reply));
  // Nothing waits for a detached task or sees an exception leaving it, which makes run_async
  // responsible for turning a dead body into an answer.
  boost::asio::co_spawn(services.async_executor, std::move(task), boost::asio::detached);
  return true;
}

void route_ui_call(UiServices& services, UiCall call) {
  if (call.command.starts_with("plugin:")) {
    call.reply(std::unexpected(acl_refusal_text(call.command)));
    return;
  }
  // The callback and the name are copied before call is moved away: dispatch_ui_command does not
  // reply when it returns false, and by then call no longer holds a usable callback. For example
  // cmd_foo, 7 characters long, fails the length test and is answered here with "Command cmd_foo
  // not found".
  auto reply = call.reply;
  const std::string name = call.command;
  // The name only: arguments may carry camera passwords.
  log::get("ternvale_lumarok").debug("UI 命令 {}", name);
  if (!dispatch_ui_command(services, std::move(call))) {
    reply(std::unexpected(not_found_text(name)));
  }
}

}  // namespace hub::commands
