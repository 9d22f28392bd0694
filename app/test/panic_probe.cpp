// A program that ends by an exception nobody catches, after the hub's start-up installed its
// fatal-error handler: on the main thread, or with "thread" on a thread of its own.
#include <cstring>
#include <stdexcept>
#include <thread>

#include "app/startup.hpp"
#include "core/base/log.hpp"

namespace {

[[noreturn]] void give_up() { throw std::runtime_error("probe gave up"); }

}  // namespace

int main(int argc, char** argv) {
  (void)hub::log::init_logging();
  hub::app::install_fatal_handler();
  if (argc > 1 && std::strcmp(argv[1], "thread") == 0) {
    std::thread([] { give_up(); }).join();
  }
  give_up();
}
