#pragma once
// The WES device-job poll: the due jobs of the hub's devices are claimed by a conditional
// update and handed straight back as a "failed" event in the WES outbox (the hub has no
// executor for WES instructions yet), which the upload at the end of the poll delivers.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/cloud/cloud_client.hpp"
#include "core/cloud/device_mapping.hpp"
#include "core/cloud/wes_upload.hpp"

namespace hub::cloud {

inline constexpr std::string_view kWesNoExecutorMessage =
    "这台 Hub "
    "还没有能执行该指令的设备执行器（将在设备适配就绪后开放），任务已退回，请改派其他设备或人工处理"
    "。";

// Whether a job of `warehouse_id` is paused by the rows of wes_automation_pauses: a row with
// `paused` the boolean true and either no warehouse text (the whole organisation) or the same
// warehouse. Anything but an array pauses nothing.
bool wes_warehouse_paused(const nlohmann::json& pauses,
                          const std::optional<std::string>& warehouse_id);

// The `attempts` a claim writes: the row's count (a signed 64-bit integer, else 0) plus one,
// held at the largest value rather than wrapping around.
std::int64_t wes_next_attempts(const nlohmann::json& row);

// One poll with the outbox in `dir`. Reports nothing: every failure is logged.
[[nodiscard]] boost::asio::awaitable<void> poll_wes_device_jobs_in(
    std::filesystem::path dir, CloudClient client, DeviceMapping mapping, std::string hub_row_id,
    std::optional<WesIngestTarget> target);

// poll_wes_device_jobs_in with the outbox in the hub home directory.
[[nodiscard]] boost::asio::awaitable<void> poll_wes_device_jobs(
    CloudClient client, DeviceMapping mapping, std::string hub_row_id,
    std::optional<WesIngestTarget> target);

}  // namespace hub::cloud
