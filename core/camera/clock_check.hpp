#pragma once
// How far an ONVIF device's clock is from the hub's: asked once when the source's ingest
// starts and then after every hour of waiting; results go to the registry and the clock sink.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/camera/ingest_io.hpp"
#include "core/camera/ingest_state.hpp"

namespace hub::vision {

// The UTC time of a GetSystemDateAndTime reply, or none.
std::optional<WallTime> parse_utc_datetime(std::string_view reply);

// a minus b in whole milliseconds, truncated toward zero.
std::int64_t clock_offset_ms(WallTime a, WallTime b);

// One check; a failure is logged and leaves the registry and the sink untouched.
boost::asio::awaitable<void> onvif_clock_check_once(const IngestSource& source, IngestState& state,
                                                    const IngestIo& io);

// Returns once it sees the stop flag (within half a second of a wait).
boost::asio::awaitable<void> run_onvif_clock_check(IngestSource source, StopFlag stop,
                                                   std::shared_ptr<IngestState> state, IngestIo io);

}  // namespace hub::vision
