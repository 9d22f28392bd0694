#pragma once
// Work split by index over the calling thread and a pool's free threads.
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <functional>

namespace hub::rt {

// Runs work(i) once for every i in [0, count), on the calling thread and on up to `helpers`
// jobs posted to `pool`, each taking the next index nobody has taken. Returns once every index
// has run. The caller waits only for indexes a helper has already started, so it ends even
// when every thread of the pool is busy, or when the caller is one of them. The first
// exception an index threw is rethrown then, after every other index has run.
void share_out(boost::asio::thread_pool& pool, std::size_t count, std::size_t helpers,
               const std::function<void(std::size_t)>& work);

}  // namespace hub::rt
