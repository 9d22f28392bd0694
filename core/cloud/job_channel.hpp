#pragma once
// The job channel of one supervisor cycle: the Realtime session, then polling every 3 s until
// the cloud configuration changes; and the same under a deadline.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "core/cloud/cloud_client.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/cloud/device_mapping.hpp"
#include "core/cloud/job_intake.hpp"
#include "core/rt/clock.hpp"

namespace hub::cloud {

// Ends only when the polling fallback sees a configuration change.
[[nodiscard]] boost::asio::awaitable<void> run_job_channel(JobChannelEnv env, DeviceMapping mapping,
                                                           CloudClient client, CloudContext context,
                                                           std::string hub_row_id);

[[nodiscard]] boost::asio::awaitable<void> run_polling_fallback(JobChannelEnv env,
                                                                DeviceMapping mapping,
                                                                CloudClient client,
                                                                CloudContext context,
                                                                std::string hub_row_id);

enum class ChannelEnd { Finished, Elapsed };
// "finished" or "elapsed".
std::string_view channel_end_name(ChannelEnd end);

// The channel until `deadline`; a job in hand at the deadline still ends with its write-back.
[[nodiscard]] boost::asio::awaitable<ChannelEnd> run_job_channel_with_deadline(
    rt::Clock::time_point deadline, JobChannelEnv env, DeviceMapping mapping, CloudClient client,
    CloudContext context, std::string hub_row_id);

}  // namespace hub::cloud
