#pragma once
// What the ingest tasks wait on and block on: the clock of every wait, the blocking pool of
// the HTTP requests and file deletions, and the ONVIF request limits.
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>

#include "core/rt/clock.hpp"

namespace hub::vision {

struct IngestIo {
  rt::Clock* clock = &rt::system_clock();
  boost::asio::thread_pool* pool = nullptr;
  std::chrono::milliseconds onvif_time_limit = std::chrono::seconds(10);
  std::size_t onvif_body_limit = std::size_t{4} << 20;
};

}  // namespace hub::vision
