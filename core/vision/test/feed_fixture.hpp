#pragma once
// What the camera feed tests share: a hub bound to the fake cloud as hub row "hub-9" of
// organisation "org-1", and this hub's rows put into a table oldest first.
#include <nlohmann/json.hpp>
#include <string>

#include "core/base/config.hpp"
#include "testing/fake_cloud.hpp"

namespace hub::vision::test {

inline base::HubConfig bound_config(const std::string& base_url) {
  base::HubConfig c;
  c.hub.token_salt = "salt";
  c.hub.token_hash = "hash";
  c.cloud.enabled = true;
  c.cloud.supabase_url = base_url;
  c.cloud.supabase_anon_key = base::Secret("anon-key-1");
  c.cloud.organization_id = "org-1";
  c.cloud.hub_row_id = "hub-9";
  return c;
}

// Each row gets this hub, the organisation and a creation time in list order.
inline void put_hub_rows(testing::FakeCloud& fake, const std::string& table,
                         const nlohmann::json& rows) {
  nlohmann::json all = nlohmann::json::array();
  int n = 0;
  for (nlohmann::json r : rows) {
    r["hub_id"] = "hub-9";
    r["organization_id"] = "org-1";
    r["created_at"] = "2025-01-0" + std::to_string(++n) + "T00:00:00Z";
    all.push_back(r);
  }
  fake.put_rows(table, all);
}

}  // namespace hub::vision::test
