/*
 * Brings the cloud's rows for this hub and its devices in line with one configuration snapshot.
 * The hub row is settled first, because the device rows are fetched and written under its id. The
 * device rows are fetched once, and that one reply serves the matching of printers, the matching
 * of scales and the search for stale rows. Printers are written before scales, an error in either
 * ends the run, and deletions come last. A newly created hub id is also stored in the live
 * configuration and on disk.
 */
#include "core/cloud/ledger_sync.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "core/base/config_file.hpp"
#include "core/base/log.hpp"
#include "core/cloud/device_rows.hpp"
#include "core/cloud/ledger_texts.hpp"
#include "core/rt/task.hpp"

namespace hub::cloud {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using platform::http::Method;

spdlog::logger& lg() { return log::get(kCloudLogTarget); }

// Wall-clock time from the injected clock, so timestamps follow the clock given in the
// environment.
std::string now_text(rt::Clock& clock) { return utc_rfc3339_millis(clock.system_now()); }

// Builds an equality filter: column "hub_id" and id "42" give "?hub_id=eq.42". Only the id is
// encoded, so the column must be a plain name. Further parameters can be appended with "&".
std::string id_filter(std::string_view column, std::string_view id) {
  std::string q = "?";
  q += column;
  q += "=eq.";
  q += platform::http::encode_query_value(id);
  return q;
}

// The first element's string "id" of a creation reply.
std::optional<std::string> created_id(const json& reply) {
  // The emptiness test must precede front(), which is undefined on an empty array.
  if (!reply.is_array() || reply.empty() || !reply.front().is_object()) return std::nullopt;
  auto it = reply.front().find("id");
  if (it == reply.front().end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Separates a request that succeeded and touched a row from one that succeeded but matched none,
// which replies with an empty array.
bool has_rows(const json& reply) { return reply.is_array() && !reply.empty(); }

// Re-reads config.toml, sets the id and saves, on the pool with the write lock held until the
// file is written. A file that is gone or unreadable gets the live configuration; a failed
// save is only logged.
struct HubRowIdWriteBack {
  std::string id;
  void operator()(base::HubConfig& live) const {
    auto disk = base::load_existing_hub_config();
    std::expected<void, std::string> saved;
    if (disk) {
      // Only the id changes in the re-read configuration, so other live values that differ from
      // the file are not written by this path.
      disk->cloud.hub_row_id = id;
      saved = base::save_hub_config(*disk);
    } else {
      lg().warn(fmt::runtime(kRereadFailed), disk.error());
      // The live configuration already carries the id, since write_back_hub_row_id sets it before
      // this job runs.
      saved = base::save_hub_config(live);
    }
    if (!saved) lg().warn(fmt::runtime(kWriteBackSaveFailed), saved.error());
  }
};

}  // namespace

// The write lock is taken first, so a save by another writer lands either before the re-read
// (and is kept) or after the live id is set (and carries it).
asio::awaitable<void> write_back_hub_row_id(LedgerEnv env, std::string id) {
  base::ConfigStore::WriteGuard live = co_await env.config.write();
  // Copied here, because the next line moves the id into the job. Setting it under the lock means
  // no reader sees the configuration between the change and the save.
  live->cloud.hub_row_id = id;
  HubRowIdWriteBack job{std::move(id)};
  // The guard goes along with the job instead of staying in this coroutine, so the lock's lifetime
  // does not depend on the caller still waiting.
  co_await env.config.run_held(std::move(live), std::move(job));
}

namespace {

// Steps 2 to 4: the id of the hub's row, updated or created.
asio::awaitable<std::expected<std::string, std::string>> settle_hub_row(LedgerEnv env,
                                                                        CloudClient client,
                                                                        CloudContext ctx) {
  const std::string table = "lumaroks";
  // A known id is tried first with an update; creation follows only when there is no id or the
  // update matched no row.
  if (ctx.hub_row_id) {
    const std::string query = id_filter("id", *ctx.hub_row_id);
    const std::optional<json> body = hub_row_update_body(ctx, now_text(*env.clock));
    CloudResult updated = co_await rest_request(client, Method::Patch, table, query, body);
    // A failed request ends the run instead of falling through to creation. Otherwise a mere
    // network failure could add a second row for the same hub.
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    // With a row in the reply the stored id is still good and no write-back is needed. An empty
    // reply means the id names no row any more, and a new one is created below.
    if (has_rows(*updated)) co_return *ctx.hub_row_id;
  }
  const std::string no_query;
  const std::optional<json> body = hub_row_create_body(ctx, now_text(*env.clock));
  CloudResult created = co_await rest_request(client, Method::Post, table, no_query, body);
  if (!created) co_return std::unexpected(std::move(created.error()));
  std::optional<std::string> id = created_id(*created);
  // Without an id the device rows could not be tied to the hub, so a successful creation still
  // counts as an error here.
  if (!id) co_return std::unexpected(std::string(kHubRowNoId));
  // The row exists now: a deadline that strikes while its id is written back must not lose the
  // id, or every later run creates another row.
  auto ex = co_await asio::this_coro::executor;
  co_await rt::run_to_end(ex, write_back_hub_row_id(env, *id));
  co_return std::move(*id);
}

// Sends one device row: PATCH of its matched row, else POST. The id of the row written; a
// created row's id comes from the reply, which only a printer needs (for the mapping): for a
// scale any 2xx reply will do and the id is left empty.
asio::awaitable<std::expected<std::string, std::string>> send_device_row(CloudClient client,
                                                                         DeviceRowWrite write,
                                                                         std::string name,
                                                                         DeviceKind kind) {
  const std::string table = "devices";
  const std::optional<json> body = std::move(write.body);
  if (write.row_id) {
    const std::string query = id_filter("id", *write.row_id);
    CloudResult r = co_await rest_request(client, Method::Patch, table, query, body);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // The reply's content is not examined: the id returned is the one the row was matched by.
    co_return std::move(*write.row_id);
  }
  const std::string no_query;
  CloudResult r = co_await rest_request(client, Method::Post, table, no_query, body);
  if (!r) co_return std::unexpected(std::move(r.error()));
  // Must come before the id is extracted, or a scale's reply without an id would fail the run.
  if (kind == DeviceKind::Scale) co_return std::string();
  std::optional<std::string> id = created_id(*r);
  if (!id) co_return std::unexpected(std::string(kDeviceRowNoId) + name);
  co_return std::move(*id);
}

asio::awaitable<std::expected<DeviceMapping, std::string>> sync_printer_rows(
    CloudClient client, const CloudContext& ctx, std::string hub_row_id, const json& fetched,
    rt::Clock& clock) {
  // Built once from the reply fetched before any write, so rows created in the loop below are not
  // in it.
  const PrinterRowIndex index = build_printer_row_index(fetched_rows(fetched));
  DeviceMapping mapping;
  for (const base::PrinterEntry& printer : ctx.printers) {
    DeviceRowWrite write = printer_row_write(ctx, hub_row_id, printer, index, now_text(clock));
    // The log line dereferences ctx.warehouse_id, which relies on a drift being reported only when
    // the snapshot has a warehouse. The drift is only logged; the row is sent all the same.
    if (write.drifted_warehouse) {
      lg().warn(fmt::runtime(kWarehouseDrift), printer.name, *write.drifted_warehouse,
                *ctx.warehouse_id);
    }
    auto id = co_await send_device_row(client, std::move(write), printer.name, DeviceKind::Printer);
    // The first failure drops the mapping built so far, so the caller gets either all configured
    // printers or an error.
    if (!id) co_return std::unexpected(std::move(id.error()));
    // Pairs the cloud row's id with the local printer name, in the order of the configuration.
    mapping.push_back({std::move(*id), printer.name});
  }
  co_return mapping;
}

asio::awaitable<std::expected<void, std::string>> sync_scale_rows(CloudClient client,
                                                                  const CloudContext& ctx,
                                                                  std::string hub_row_id,
                                                                  const json& fetched,
                                                                  rt::Clock& clock) {
  // Indexes the same reply the printers used, so no second fetch is needed.
  const ScaleRowIndex index = build_scale_row_index(fetched_rows(fetched));
  for (const base::ScaleEntry& scale : ctx.scales) {
    DeviceRowWrite write = scale_row_write(ctx, hub_row_id, scale, index, now_text(clock));
    auto id = co_await send_device_row(client, std::move(write), scale.name, DeviceKind::Scale);
    if (!id) co_return std::unexpected(std::move(id.error()));
  }
  co_return std::expected<void, std::string>{};
}

// Log formats for the three outcomes of one delete: a row came back, the request succeeded without
// a row, or the request failed. They are chosen per device kind at run time. As views they do not
// own their text, so it must outlive the clean-up.
struct CleanUpTexts {
  std::string_view deleted, missed, failed;
};

}  // namespace

CloudClient new_ledger_client(const LedgerEnv& env, const CloudContext& ctx) {
  // An empty function is the normal case; a set one is called anew for each client.
  if (env.http) {
    return new_cloud_client(ctx.supabase_url, ctx.supabase_anon_key, ctx.organization_id,
                            env.http(), env.pool);
  }
  return new_cloud_client(ctx.supabase_url, ctx.supabase_anon_key, ctx.organization_id, env.pool);
}

asio::awaitable<LedgerSyncOutcome> sync_device_ledger(LedgerEnv env, CloudContext ctx) {
  CloudClient client = new_ledger_client(env, ctx);
  auto hub_row = co_await settle_hub_row(env, client, ctx);
  if (!hub_row) co_return std::unexpected(std::move(hub_row.error()));
  // Refers into hub_row, which must therefore stay unmoved until the run ends.
  const std::string& hub_row_id = *hub_row;

  const std::string table = "devices";
  const std::string query =
      id_filter("hub_id", hub_row_id) + "&select=id,name,warehouse_id,config,device_type";
  const std::optional<json> no_body;
  CloudResult fetched = co_await rest_request(client, Method::Get, table, query, no_body);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));

  auto mapping = co_await sync_printer_rows(client, ctx, hub_row_id, *fetched, *env.clock);
  if (!mapping) co_return std::unexpected(std::move(mapping.error()));
  auto scales = co_await sync_scale_rows(client, ctx, hub_row_id, *fetched, *env.clock);
  if (!scales) co_return std::unexpected(std::move(scales.error()));

  // Placed after all writes, so a run that failed earlier deletes nothing. The reply predates
  // those writes, so rows created in this run are not in it and cannot be taken for stale.
  co_await clean_up_stale_device_rows(client, ctx, *fetched, DeviceKind::Printer);
  co_await clean_up_stale_device_rows(client, ctx, *fetched, DeviceKind::Scale);

  lg().info(fmt::runtime(kLedgerSyncDone), hub_row_id, mapping->size(), ctx.scales.size());
  // The client is handed over only now, since the clean-up calls above still copy it.
  co_return LedgerSyncResult{std::move(client), std::move(*mapping)};
}

asio::awaitable<void> clean_up_stale_device_rows(CloudClient client, const CloudContext& ctx,
                                                 const json& fetched, DeviceKind kind) {
  NameSet names;
  std::vector<StaleDeviceRow> stale;
  CleanUpTexts texts;
  const std::vector<DeviceRowSummary> rows = summarize_device_rows(fetched);
  if (kind == DeviceKind::Printer) {
    // Printer names and scale names are gathered separately, so a printer's name does not keep a
    // scale's row of the same name from being judged stale.
    for (const base::PrinterEntry& p : ctx.printers) names.insert(p.name);
    stale = collect_stale_printer_rows(rows, names);
    texts = {kPrinterRowDeleted, kPrinterRowMissed, kPrinterRowDeleteFailed};
  } else {
    for (const base::ScaleEntry& s : ctx.scales) names.insert(s.name);
    stale = collect_stale_scale_rows(rows, names);
    texts = {kScaleRowDeleted, kScaleRowMissed, kScaleRowDeleteFailed};
  }
  const std::string table = "devices";
  const std::optional<json> no_body;
  for (const StaleDeviceRow& row : stale) {
    const std::string query = id_filter("id", row.id);
    CloudResult r = co_await rest_request(client, Method::Delete, table, query, no_body);
    // A failed delete does not leave the loop, so the remaining rows still get their turn.
    if (!r) {
      lg().warn(fmt::runtime(texts.failed), row.name, row.id, r.error());
    } else if (has_rows(*r)) {
      lg().info(fmt::runtime(texts.deleted), row.name, row.id);
    } else {
      lg().warn(fmt::runtime(texts.missed), row.name, row.id);
    }
  }
}

// Filters on hub_id instead of single ids, so one request covers all the hub's devices. The clock
// is held by reference and must outlive the call.
asio::awaitable<void> touch_devices_last_seen(CloudClient client, std::string hub_row_id,
                                              rt::Clock& clock) {
  // An empty id would produce the filter "?hub_id=eq.", which names no hub.
  if (hub_row_id.empty()) co_return;
  const std::string table = "devices";
  const std::string query = id_filter("hub_id", hub_row_id);
  const std::optional<json> body = json{{"last_seen_at", now_text(clock)}};
  CloudResult r = co_await rest_request(client, Method::Patch, table, query, body);
  if (!r) lg().warn(fmt::runtime(kTouchLastSeenFailed), r.error());
}

}  // namespace hub::cloud
