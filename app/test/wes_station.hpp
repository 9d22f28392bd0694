#pragma once
// The real ternvale-hub bound to the fake cloud (trusted through its system store) with WES
// claiming switched on and one network label printer registered: where the WES end-to-end
// tests start from.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/test/running_hub.hpp"
#include "testing/ca_store_launcher.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/fake_wes_ingest.hpp"

namespace hub::app::test {

struct WesStation {
  explicit WesStation(std::string key) : anon_key(std::move(key)) {}

  std::string anon_key;
  hub::testing::FakeCloud fake;
  hub::testing::FakeWesIngest ingest{fake};
  RunningHub hub;
  // The cloud's row id of the registered printer, once start() succeeded.
  std::string device;

  ::testing::AssertionResult start() {
    for (const char* table : {"lumaroks", "devices", "wes_device_jobs", "wes_automation_pauses"}) {
      fake.create_table(table);
    }
    fake.require_api_key(anon_key);
    const auto pem = hub.home.root() / "store.pem";
    if (!hub::testing::write_system_bundle_with(pem, fake.ca_pem())) {
      return ::testing::AssertionFailure() << "cannot write " << pem;
    }
    hub.trusted_ca_pem = pem;
    hub.extra_env = {{"COMPUTERNAME", "station"}, {"LUMAROK_WES_CLAIM_ENABLED", "1"}};
    if (auto paired = hub.start_paired(); !paired) return paired;
    const nlohmann::json reg =
        call_action(*hub.ws, "r", "device.register", hub.token,
                    {{"device_id", "net:127.0.0.1:9100"}, {"name", "Label 1"}, {"kind", "label"}});
    if (!reg["ok"].get<bool>()) return ::testing::AssertionFailure() << reg.dump();
    const nlohmann::json bound = call_action(*hub.ws, "b", "hub.cloud_bind", hub.token,
                                             {{"supabase_url", fake.base_url()},
                                              {"supabase_anon_key", anon_key},
                                              {"organization_id", "org-1"},
                                              {"warehouse_id", "wh-1"},
                                              {"api_base", fake.base_url() + "/"}});
    if (!bound["ok"].get<bool>()) return ::testing::AssertionFailure() << bound.dump();
    if (!eventually([&] { return fake.rows("devices").size() == 1; })) {
      return ::testing::AssertionFailure() << read_all(hub.log_path);
    }
    device = fake.rows("devices")[0]["id"];
    return ::testing::AssertionSuccess();
  }
};

}  // namespace hub::app::test
