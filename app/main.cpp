// ternvale-hub: the station hub process.
#include <signal.h>

#include <cstring>

#include "app/startup.hpp"
#include "core/base/log.hpp"

int main(int, char**) {
  // Writes to a closed pipe or socket must fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM are taken by sigwait below; every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto services = hub::app::start_services();

  // Until the desktop shell exists, the hub runs until it is told to stop.
  int sig = 0;
  sigwait(&stop_signals, &sig);
  hub::log::get("app").info("收到退出信号（{}），正在退出", ::strsignal(sig));
  services.reset();
  return 0;
}
