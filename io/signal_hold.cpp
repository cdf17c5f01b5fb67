#include "io/signal_hold.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The signals that report a fault of the process itself: never blocked.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// The real-time signals below SIGRTMIN, which the C library keeps for
// itself and leaves out of every set it hands the kernel.
constexpr int kFirstHiddenSignal = 32;
// The size of the kernel's signal mask: 64 signals.
constexpr std::size_t kKernelMaskSize = sizeof(std::uint64_t);

// Adds sig to the kernel's mask, the first bytes of a sigset_t.
void add_hidden(sigset_t &set, int sig) {
  std::uint64_t mask;
  std::memcpy(&mask, &set, sizeof mask);
  mask |= std::uint64_t{1} << (sig - 1);
  std::memcpy(&set, &mask, sizeof mask);
}

// Read by a signal's handler (remove_named_file), so they must be
// lock-free.
std::atomic<int> dir_of_file{AT_FDCWD};
std::atomic<const char *> file_to_remove{nullptr};
static_assert(std::atomic<const char *>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

SignalHold::SignalHold() {
  // The kernel's own call, since the C library's leaves out the two
  // signals it keeps for itself (32 and 33), which can be sent to the
  // process like any other. The kernel's mask is the first 8 bytes of a
  // sigset_t.
  sigset_t set;
  sigfillset(&set);
  for (const int sig : kFaultSignals) sigdelset(&set, sig);
  for (int sig = kFirstHiddenSignal; sig < SIGRTMIN; ++sig) add_hidden(set, sig);
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &set, &previous_, kKernelMaskSize);
}

SignalHold::~SignalHold() { syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous_, nullptr, kKernelMaskSize); }

void remove_on_stop(int dir, const char *name) {
  // The name is cleared first and set last, so that the handler never pairs
  // a name with another file's directory.
  file_to_remove.store(nullptr);
  dir_of_file.store(dir);
  file_to_remove.store(name);
}

void remove_named_file() {
  if (const char *name = file_to_remove.load()) unlinkat(dir_of_file.load(), name, 0);
}
