// Locks on the archives: taken without blocking, and waited for within a
// bound when another process holds one.
//
// Anyone who may read an archive may lock it, so a lock held by another
// process is no reason to wait without end. A run says once that it waits,
// tries again after growing pauses, and gives the name up after a bound of
// its own and within a bound for the whole run; then the run goes on with
// the next name.
#pragma once

#include <chrono>

// The lock waits of one name.
class LockWaits {
 public:
  explicit LockWaits(const char *name) : name_(name) {}

  // Takes the flock operation (LOCK_SH or LOCK_EX) on fd, trying without
  // blocking. While another process holds a lock that conflicts, prints
  // "Waiting for NAME: another process holds its lock." on standard error
  // (flushed) and tries again after growing pauses, for at most
  // DIZSCAN_LOCK_WAIT_NAME seconds for this name in all and
  // DIZSCAN_LOCK_WAIT_RUN seconds for every name of the run together; once
  // the run's time is spent, a held lock is given up at once. Returns 0 when
  // the lock is taken; EWOULDBLOCK when it was given up, after printing
  // "NAME is locked by another process; it was left as it was." on standard
  // error; any other error number, such as ENOLCK where the file system
  // takes no locks, without a message.
  int take(int fd, int operation);

 private:
  const char *name_;
  std::chrono::steady_clock::duration waited_{};
};

// Lets go of the lock held through fd.
void unlock_file(int fd);
