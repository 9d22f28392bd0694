#pragma once
// The Realtime session of the job channel: connect, join "realtime:print_jobs", then heartbeats,
// the 60-second safety work and the job intake until the connection ends. It always ends with
// an error text; dropping it closes the connection.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "core/cloud/cloud_client.hpp"
#include "core/cloud/device_mapping.hpp"
#include "core/cloud/job_intake.hpp"

namespace hub::cloud {

class RealtimeSocket;

[[nodiscard]] boost::asio::awaitable<std::string> run_realtime_jobs(JobChannelEnv env,
                                                                    CloudClient client,
                                                                    DeviceMapping mapping,
                                                                    std::string hub_row_id);

// Reads until the first "phx_reply" (sets `join_accepted` when its status is "ok") or the end
// of the stream; a read error gives its text.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> await_realtime_join_reply(
    RealtimeSocket& socket, bool& join_accepted);

}  // namespace hub::cloud
