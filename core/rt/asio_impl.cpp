// The one translation unit that compiles Asio's implementation (separate compilation).
#include <boost/asio/detail/config.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>
#include <new>

#include "core/rt/dense_slots.hpp"

namespace hub::rt {

DenseSlots& reactor_descriptor_slots() {
  using State = boost::asio::detail::epoll_reactor::descriptor_state;
  // Never destroyed: reactors of static io_contexts give their states back at exit.
  static DenseSlots* const slots = new DenseSlots(sizeof(State), alignof(State));
  return *slots;
}

}  // namespace hub::rt

namespace boost::asio::detail {

// The reactor's per-descriptor states live as long as the reactor, and a storm of connections
// makes one per connection open at once. From the general heap, each would sit between the
// blocks of the connection it served and keep their pages after the storm; they come from
// dense slots instead.
template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(
    bool locking) {
  void* slot = hub::rt::reactor_descriptor_slots().take();
  try {
    return ::new (slot) epoll_reactor::descriptor_state(locking);
  } catch (...) {
    hub::rt::reactor_descriptor_slots().give(slot);
    throw;
  }
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(
    epoll_reactor::descriptor_state* state) {
  state->~descriptor_state();
  hub::rt::reactor_descriptor_slots().give(state);
}

}  // namespace boost::asio::detail
#endif

#include <boost/asio/impl/src.hpp>
