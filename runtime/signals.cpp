#include "runtime/signals.h"

#include <atomic>
#include <cstddef>

#include <unistd.h>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Read by the handler, so it must be lock-free.
std::atomic<const char *> file_to_remove{nullptr};
static_assert(std::atomic<const char *>::is_always_lock_free);

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

extern "C" void remove_then_stop(int sig) {
  if (const char *path = file_to_remove.load()) unlink(path);
  // The default action ends the process once this handler returns, since
  // the signal is blocked until then.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void ignore_file_size_signal() { signal(SIGXFSZ, SIG_IGN); }

StopSignalHold::StopSignalHold() {
  const sigset_t set = stop_signal_set();
  sigprocmask(SIG_BLOCK, &set, &previous_);
}

StopSignalHold::~StopSignalHold() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

StopSignalCleanup::StopSignalCleanup() {
  struct sigaction action {};
  action.sa_handler = remove_then_stop;
  action.sa_mask = stop_signal_set();
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    sigaction(kStopSignals[i], nullptr, &previous_[i]);
    if (previous_[i].sa_handler != SIG_IGN) sigaction(kStopSignals[i], &action, nullptr);
  }
}

StopSignalCleanup::~StopSignalCleanup() {
  remove_on_stop(nullptr);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &previous_[i], nullptr);
}

void remove_on_stop(const char *path) { file_to_remove.store(path); }
