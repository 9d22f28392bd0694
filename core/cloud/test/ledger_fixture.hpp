/*
 * Supplies parsed device rows and a matching cloud context, so that a test can serve the rows as a
 * fetch reply or put them into a fake table and then check which ones were matched, updated or
 * left alone. The rows mix usable devices with null, empty, numeric and absent fields, plus one
 * element that is no object.
 */
#pragma once
// The hub's device rows as one fetch returns them, with every odd shape the ledger code must
// tell apart, and the snapshot the tests sync against.
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/cloud/cloud_context.hpp"

namespace hub::cloud::test {

inline constexpr std::string_view kNow = "2025-01-02T03:04:05.006Z";

// Ids say what each row is for.
inline const nlohmann::json& fetched_fixture() {
  // Order counts as well as content: r-dup1 stands before r-dup2 under one name, and the sync test
  // expects the later row to win.
  static const nlohmann::json rows = nlohmann::json::parse(R"([
    {"id":"r-label","name":"Label","device_type":"printer","warehouse_id":"wh-B",
     "config":{"paper":{"w_in":1},"dpi":203}},
    {"id":"r-notype","name":"NoType","config":null},
    {"id":"r-empty","name":"Empty","device_type":"","config":"text"},
    {"id":"r-scale-as-printer","name":"Dup","device_type":"scale",
     "config":{"unit_hint":"kg","baud":4800}},
    {"id":"r-dup1","name":"Twice","device_type":"printer"},
    {"id":"r-dup2","name":"Twice","device_type":"printer","warehouse_id":null},
    {"id":7,"name":"Numeric","device_type":"printer"},
    {"id":"r-numeric-cam","name":"Numeric","device_type":"camera"},
    {"id":"r-case","name":"label","device_type":"printer"},
    {"id":"r-blank","name":"Label ","device_type":"printer"},
    {"id":"r-Scale","name":"Bench","device_type":"Scale"},
    {"id":"r-scale","name":"Bench","device_type":"scale","config":{"unit_hint":"g","baud":2400}},
    {"id":"r-scale-old","name":"Gone scale","device_type":"scale"},
    "not an object",
    {"name":"NoId","device_type":"printer"},
    {"id":"r-noname","device_type":"printer"},
    {"id":"r-typenum","name":"TypeNum","device_type":5}
  ])");
  return rows;
}

inline CloudContext fixture_context() {
  CloudContext ctx;
  ctx.supabase_url = "https://p.example";
  ctx.supabase_anon_key = base::Secret("anon-key-1");
  ctx.organization_id = "org-1";
  ctx.hub_name = "station-1a2b3c4d";
  ctx.platform = "linux";
  // Differs from the wh-B of r-label, so a Label printer synced under this context meets a row in
  // another warehouse.
  ctx.warehouse_id = "wh-A";
  ctx.hub_row_id = "hub-9";
  return ctx;
}

}  // namespace hub::cloud::test
