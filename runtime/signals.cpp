#include "runtime/signals.h"

#include <atomic>
#include <cerrno>
#include <ctime>

#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "io/fd.h"
#include "io/signal_hold.h"

namespace {

// The signals whose default action ends the process, but those of faults and
// SIGKILL; the real-time signals come on top of these.
constexpr int kEndSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
                               SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR};

// How long a stopped group's leader gets to end on SIGTERM before SIGKILL.
constexpr long kGraceNanoseconds = 300'000'000;

// Read by the handler, so it must be lock-free.
std::atomic<pid_t> group_to_stop{0};
std::atomic<const RemovedDir *> dir_to_remove{nullptr};
static_assert(std::atomic<const RemovedDir *>::is_always_lock_free);
std::atomic<bool> line_drawn{false};
// The worker processes of --jobs, and one past the highest slot named.
std::atomic<pid_t> workers_to_stop[kMaxWorkers];
std::atomic<std::size_t> worker_slots{0};
static_assert(std::atomic<bool>::is_always_lock_free);

// Whether the handlers are in place, what they replaced, how many
// SignalCleanup objects live, and whether the handlers stay once set (the
// command line's run) or go with the last of those objects (a program that
// has handlers of its own, such as a fuzzing harness, gets them back).
bool handlers_set = false;
struct sigaction replaced[NSIG];
int cleanup_depth = 0;
bool handlers_stay = false;
static_assert(std::atomic<pid_t>::is_always_lock_free);

template <typename Visit>
void for_each_end_signal(Visit visit) {
  for (const int sig : kEndSignals) visit(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) visit(sig);
}

sigset_t end_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for_each_end_signal([&](int sig) { sigaddset(&set, sig); });
  return set;
}

extern "C" void clean_up_then_end(int sig) {
  if (line_drawn.exchange(false)) (void)!write(STDERR_FILENO, "\r\033[K", 4);
  // The workers first, so that they clean up while this process does.
  const std::size_t slots = worker_slots.load();
  for (std::size_t slot = 0; slot < slots; ++slot) {
    if (const pid_t worker = workers_to_stop[slot].load(); worker > 0) {
      kill(worker, sig);
      kill(worker, SIGCONT);
    }
  }
  remove_named_file();
  if (const pid_t leader = group_to_stop.load(); leader > 0) stop_group(leader);
  if (const RemovedDir *dir = dir_to_remove.load()) {
    for (const char *const *entry = dir->entries; *entry != nullptr; ++entry) unlinkat(dir->dir, *entry, 0);
    unlinkat(dir->parent, dir->name, AT_REMOVEDIR);
  }
  for (std::size_t slot = 0; slot < slots; ++slot) {
    if (const pid_t worker = workers_to_stop[slot].load(); worker > 0) {
      int status;
      retry_on_eintr([&] { return waitpid(worker, &status, 0); });
    }
  }
  // The default action ends the process once this handler returns, since
  // the signal is blocked until then.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Whether the process leader has ended, leaving it unreaped.
bool ended(pid_t leader) {
  siginfo_t info;
  info.si_pid = 0;
  return waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

bool before(const timespec &deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec < deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec < deadline.tv_nsec);
}

}  // namespace

void ignore_file_size_signal() { signal(SIGXFSZ, SIG_IGN); }

SignalCleanup::SignalCleanup() {
  ++cleanup_depth;
  set_handlers();
}

void keep_handlers_once_set() { handlers_stay = true; }

void set_handlers() {
  if (handlers_set) return;
  handlers_set = true;
  struct sigaction action {};
  action.sa_handler = clean_up_then_end;
  action.sa_mask = end_signal_set();
  for_each_end_signal([&](int sig) {
    sigaction(sig, nullptr, &replaced[sig]);
    if (replaced[sig].sa_handler != SIG_IGN) sigaction(sig, &action, nullptr);
  });
}

SignalCleanup::~SignalCleanup() {
  remove_on_stop(-1, nullptr);
  stop_group_on_signal(0);
  if (--cleanup_depth > 0 || handlers_stay || !handlers_set) return;
  for_each_end_signal([&](int sig) { sigaction(sig, &replaced[sig], nullptr); });
  handlers_set = false;
}

void stop_group_on_signal(pid_t leader) { group_to_stop.store(leader); }

void remove_dir_on_stop(const RemovedDir *dir) { dir_to_remove.store(dir); }

void stop_worker_on_signal(std::size_t slot, pid_t worker) {
  if (worker > 0) set_handlers();
  workers_to_stop[slot].store(worker);
  if (slot >= worker_slots.load()) worker_slots.store(slot + 1);
}

void progress_line_drawn(bool drawn) {
  if (drawn) set_handlers();
  line_drawn.store(drawn);
}

void forget_workers() {
  const std::size_t slots = worker_slots.load();
  worker_slots.store(0);
  for (std::size_t slot = 0; slot < slots; ++slot) workers_to_stop[slot].store(0);
}

void stop_group(pid_t leader) {
  kill(-leader, SIGTERM);
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_nsec += kGraceNanoseconds;
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_nsec -= 1'000'000'000;
    ++deadline.tv_sec;
  }
  const timespec pause{0, 2'000'000};
  while (!ended(leader) && before(deadline)) nanosleep(&pause, nullptr);
  kill(-leader, SIGKILL);
  int status;
  retry_on_eintr([&] { return waitpid(leader, &status, 0); });
}
