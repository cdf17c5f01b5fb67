#include "io/lock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>

#include "io/fd.h"

namespace {

using Clock = std::chrono::steady_clock;

// The pause before the first retry, doubled after each retry up to the
// longest one.
constexpr Clock::duration kFirstPause = std::chrono::milliseconds(10);
constexpr Clock::duration kLongestPause = std::chrono::seconds(1);

// The time the run has waited for locks and leases so far, over all its
// names, in nanoseconds: in this process, or where share_lock_waits() put it.
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
std::atomic<std::int64_t> own_run_waited{0};
std::atomic<std::int64_t> *run_waited = &own_run_waited;

// Counts waited more of the run's time.
void count_run_time(Clock::duration waited) {
  run_waited->fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count());
}

// flock(fd, operation) without blocking: 0, or the error number.
int try_lock(int fd, int operation) {
  return retry_on_eintr([&] { return flock(fd, operation | LOCK_NB); }) == 0 ? 0 : errno;
}

// Sleeps for pause, the whole of it even when signals come meanwhile.
void sleep_for(Clock::duration pause) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause);
  timespec left{static_cast<time_t>(seconds.count()),
                static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(pause - seconds).count())};
  retry_on_eintr([&] { return nanosleep(&left, &left); });
}

}  // namespace

template <typename Attempt>
int LockWaiter::retry(Attempt attempt) {
  int error = attempt();
  if (error != EWOULDBLOCK) return error;
  // This wait's part of the run's time is counted as it goes, after each
  // pause, so that the waits of the other worker processes of the run see
  // it; within one process the time allowed stays what it was when the wait
  // began.
  const Clock::duration name_left = bounds_.name - waited_;
  Clock::duration counted{};
  const auto allowed = [&] {
    return std::min(name_left, counted + bounds_.run - std::chrono::nanoseconds(run_waited->load()));
  };
  if (allowed() > Clock::duration::zero()) {
    waiting();
    const Clock::time_point start = Clock::now();
    Clock::duration pause = kFirstPause;
    // Every pause is followed by one more try, so a lock let go during the
    // last pause is still taken.
    for (Clock::duration waited{}, left = allowed(); error == EWOULDBLOCK && left > Clock::duration::zero();
         waited = Clock::now() - start, left = allowed() - waited) {
      sleep_for(std::min(pause, left));
      pause = std::min(2 * pause, kLongestPause);
      error = attempt();
      const Clock::duration so_far = Clock::now() - start;
      count_run_time(so_far - counted);
      counted = so_far;
    }
    const Clock::duration waited = Clock::now() - start;
    count_run_time(waited - counted);
    waited_ += waited;
  }
  if (error == EWOULDBLOCK) given_up();
  return error;
}

int LockWaiter::take(int fd, int operation) { return retry([&] { return try_lock(fd, operation); }); }

Fd LockWaiter::open(const char *path, int flags, mode_t mode) {
  Fd fd;
  const int error = retry([&] {
    fd = open_file(path, flags | O_NONBLOCK, mode);
    return fd.valid() ? 0 : errno;
  });
  if (error != 0) {
    errno = error;
    return {};
  }
  // O_NONBLOCK was for the lease alone: reads and writes go as on any
  // descriptor of a regular file.
  if ((flags & O_NONBLOCK) == 0) {
    const int status = fcntl(fd.get(), F_GETFL);
    if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
      const int saved = errno;
      fd.close();
      errno = saved;
      return {};
    }
  }
  return fd;
}

void unlock_file(int fd) { flock(fd, LOCK_UN); }

bool share_lock_waits() {
  void *shared = mmap(nullptr, sizeof(std::atomic<std::int64_t>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return false;
  // Kept for the rest of the process, as the counter it replaces is.
  run_waited = new (shared) std::atomic<std::int64_t>(run_waited->load());
  return true;
}
