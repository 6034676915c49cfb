#include "foundation/shutdown/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <boost/asio/signal_set.hpp>

namespace app::shutdown {

namespace asio = boost::asio;

int exit_status_for(int signal) { return 128 + signal; }

namespace {

core::rt::Task<void> watch(std::shared_ptr<asio::signal_set> signals, std::function<core::rt::Task<void>()> cleanup) {
  int signal = co_await signals->async_wait(asio::use_awaitable);
  // Later signals are still caught by the set (so a second Ctrl-C does not
  // kill the process mid-clean-up) but nobody waits for them.
  if (cleanup) {
    try {
      co_await cleanup();
    } catch (...) {
      // The clean-up reports nothing; the exit happens all the same.
    }
  }
  std::fflush(nullptr);
  ::_exit(exit_status_for(signal));
}

}  // namespace

void watch_shutdown_signals(std::function<core::rt::Task<void>()> cleanup) {
  auto signals = std::make_shared<asio::signal_set>(core::rt::executor());
  boost::system::error_code ec;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGTSTP}) {
    signals->add(s, ec);
    if (ec) return;
  }
  core::rt::spawn(watch(signals, std::move(cleanup)));
}

}  // namespace app::shutdown
