#include "io/lock.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>

#include "io/fd.h"

namespace {

using Clock = std::chrono::steady_clock;

// The pause before the first retry, doubled after each retry up to the
// longest one.
constexpr Clock::duration kFirstPause = std::chrono::milliseconds(10);
constexpr Clock::duration kLongestPause = std::chrono::seconds(1);

// The time the run has waited for locks and leases so far, over all its
// names.
Clock::duration run_waited{};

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
  const Clock::duration allowed = std::min(bounds_.name - waited_, bounds_.run - run_waited);
  if (allowed > Clock::duration::zero()) {
    waiting();
    const Clock::time_point start = Clock::now();
    Clock::duration pause = kFirstPause;
    // Every pause is followed by one more try, so a lock let go during the
    // last pause is still taken.
    for (Clock::duration waited{}; error == EWOULDBLOCK && waited < allowed; waited = Clock::now() - start) {
      sleep_for(std::min(pause, allowed - waited));
      pause = std::min(2 * pause, kLongestPause);
      error = attempt();
    }
    const Clock::duration waited = Clock::now() - start;
    waited_ += waited;
    run_waited += waited;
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
