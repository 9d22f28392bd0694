/*
 * Serves the WES step from device rows that already exist in the cloud. Each pass of the loop
 * takes a fresh configuration snapshot, finds the hub row, matches the configured printers to its
 * device rows and hands client, mapping and row id on to the step. A pass ends early without a
 * snapshot or a mapped printer, and then the outbox upload does not run either. The step uploads
 * first and polls for jobs only when the environment switch is on.
 */
#include "core/cloud/ledger_fallback.hpp"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <utility>

#include "core/base/log.hpp"
#include "core/base/loop_pass.hpp"
#include "core/cloud/device_rows.hpp"
#include "core/cloud/ledger_texts.hpp"
#include "core/cloud/wes_poll.hpp"
#include "core/cloud/wes_upload.hpp"
#include "core/platform/dirs.hpp"

namespace hub::cloud {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using platform::http::Method;

spdlog::logger& lg() { return log::get(kCloudLogTarget); }

// Shared by all calls in the process, which is why it is atomic and outside the loop.
std::atomic<bool> g_claim_off_notice_shown{false};

// Accepts "hub-1.a_2" and refuses "hub 1" because of the space. The ranges are plain ASCII, so any
// byte of a multi-byte UTF-8 character is refused too. An empty name passes.
bool is_lookup_safe_name(std::string_view name) {
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The hub row's id found by organisation and name; empty for any failure or odd reply.
asio::awaitable<std::string> look_up_hub_row(CloudClient client, const CloudContext& ctx) {
  if (!is_lookup_safe_name(ctx.hub_name)) co_return std::string();
  const std::string table = "lumaroks";
  const std::string query = "?organization_id=eq." +
                            platform::http::encode_query_value(ctx.organization_id) + "&name=eq." +
                            platform::http::encode_query_value(ctx.hub_name) + "&select=id";
  const std::optional<json> no_body;
  CloudResult r = co_await rest_request(client, Method::Get, table, query, no_body);
  // The order matters: front() may be called only on a reply known to be a non-empty array.
  if (!r || !r->is_array() || r->empty() || !r->front().is_object()) co_return std::string();
  auto it = r->front().find("id");
  if (it == r->front().end() || !it->is_string()) co_return std::string();
  co_return it->get<std::string>();
}

// Folds only A to Z, independent of the locale, so "TRUE" equals "true".
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

asio::awaitable<FallbackMapping> load_fallback_mapping(LedgerEnv env, CloudContext ctx) {
  // The client is made first because the lookup needs it, and it is returned even when the mapping
  // stays empty.
  FallbackMapping out{new_ledger_client(env, ctx), {}, ctx.hub_row_id.value_or("")};
  // A missing id and an empty one in the snapshot both lead to the lookup by name.
  if (out.hub_row_id.empty()) out.hub_row_id = co_await look_up_hub_row(out.client, ctx);
  if (out.hub_row_id.empty()) {
    lg().warn(kFallbackHubRowUnknown);
    co_return out;
  }
  const std::string table = "devices";
  const std::string query =
      "?hub_id=eq." + platform::http::encode_query_value(out.hub_row_id) + "&select=id,name";
  const std::optional<json> no_body;
  CloudResult r = co_await rest_request(out.client, Method::Get, table, query, no_body);
  if (!r) {
    lg().warn(fmt::runtime(kFallbackRowsFailed), r.error());
    co_return out;
  }
  const std::vector<json> rows = fetched_rows(*r);
  for (const base::PrinterEntry& printer : ctx.printers) {
    // A printer without a matching row is left out, so the mapping can be shorter than the printer
    // list.
    if (auto entry = match_printer_row(printer, rows)) out.mapping.push_back(std::move(*entry));
  }
  lg().info(fmt::runtime(kFallbackRecovered), out.mapping.size());
  co_return out;
}

bool wes_claim_enabled() {
  const std::optional<std::string> v = platform::env_text("LUMAROK_WES_CLAIM_ENABLED");
  return v && (*v == "1" || ascii_iequals(*v, "true"));
}

asio::awaitable<void> run_wes_step(CloudClient client, DeviceMapping mapping,
                                   std::string hub_row_id, CloudContext ctx) {
  std::optional<WesIngestTarget> target;
  // Without an api_base the target stays empty and is passed on in that state.
  if (ctx.api_base) target = WesIngestTarget{*ctx.api_base, hub_row_id};
  // Runs before the switch is read, so turning claiming off does not stop uploads.
  co_await upload_wes_outbox(client, target);
  if (!wes_claim_enabled()) {
    // exchange returns the earlier value, so of several simultaneous callers just one sees false
    // and logs.
    if (!g_claim_off_notice_shown.exchange(true)) lg().info(kWesClaimOffNotice);
    co_return;
  }
  co_await poll_wes_device_jobs(std::move(client), std::move(mapping), std::move(hub_row_id),
                                std::move(target));
}

namespace {

asio::awaitable<void> run_fallback_pass(const LedgerEnv& env) {
  std::optional<CloudContext> ctx = co_await load_cloud_context(env.config);
  if (!ctx) co_return;
  // The snapshot is copied here because the WES step below still takes it.
  FallbackMapping found = co_await load_fallback_mapping(env, *ctx);
  if (found.mapping.empty()) co_return;
  co_await run_wes_step(std::move(found.client), std::move(found.mapping),
                        std::move(found.hub_row_id), std::move(*ctx));
}

}  // namespace

asio::awaitable<void> run_ledger_fallback_loop(LedgerEnv env, std::chrono::milliseconds period) {
  constexpr base::LoopStep kStep{kCloudLogTarget, "ledger_fallback"};
  for (;;) {
    // Sleeping first puts the initial pass one whole period after the start. With 15 s, a pass of
    // 4 s gives 19 s between starts.
    co_await env.clock->sleep(period);
    (void)co_await base::run_loop_pass(kStep, run_fallback_pass(env));
  }
}

}  // namespace hub::cloud
