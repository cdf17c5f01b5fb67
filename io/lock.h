// Locks on the archives: taken without blocking, and waited for within a
// bound when another process holds one. File leases are waited for the same
// way.
//
// Anyone who may read an archive may lock it, so a lock held by another
// process is no reason to wait without end. A run says once that it waits,
// tries again after growing pauses, and gives the name up after a bound of
// its own and within a bound for the whole run; then the run goes on with
// the next name.
//
// The owner of a file may also take a lease on it (fcntl F_SETLEASE): then
// an open that conflicts with the lease (any open for a write lease, one for
// writing for a read lease) blocks until the holder lets go or the kernel's
// lease-break-time (/proc/sys/fs/lease-break-time, 45 s by default) runs
// out, with no word and outside these bounds. Opened with O_NONBLOCK, such
// an open fails with EWOULDBLOCK at once instead (and the kernel asks the
// holder to let go), and is tried again as a held lock is.
#pragma once

#include <chrono>

#include <sys/types.h>

#include "io/fd.h"

// How long the waits may last: those of one name in all, and those of
// every name of the run together.
struct WaitBounds {
  std::chrono::steady_clock::duration name;
  std::chrono::steady_clock::duration run;
};

// The lock and lease waits of one name. What a wait says, as it begins and
// when it is given up, is its owner's: a derived class says it.
class LockWaiter {
 public:
  explicit LockWaiter(WaitBounds bounds) : bounds_(bounds) {}
  LockWaiter(const LockWaiter &) = delete;
  LockWaiter &operator=(const LockWaiter &) = delete;

  // Takes the flock operation (LOCK_SH or LOCK_EX) on fd, trying without
  // blocking. While another process holds a lock that conflicts, calls
  // waiting() once and tries again after growing pauses, for at most the
  // bounds' name for this name in all and their run for every name of the
  // run together; once the run's time is spent, a held lock is given up at
  // once. Returns 0 when the lock is taken; EWOULDBLOCK when it was given
  // up, after calling given_up(); any other error number, such as ENOLCK
  // where the file system takes no locks, without a call.
  int take(int fd, int operation);

  // Opens path with open(2) flags (and mode when creating), close-on-exec
  // and with O_NONBLOCK, so that a lease that another process holds makes
  // the open fail instead of block; that is waited for as take() waits for
  // a lock, with the same calls, within the same bounds. The descriptor
  // comes back with O_NONBLOCK cleared. Returns an invalid Fd with errno set
  // on failure: EWOULDBLOCK when the lease was given up, after given_up();
  // any other error without a call.
  Fd open(const char *path, int flags, mode_t mode = 0);

 protected:
  ~LockWaiter() = default;

  // Called before the first pause of a wait: another process holds the
  // lock or the lease.
  virtual void waiting() = 0;
  // Called when a wait is given up: the bound is spent and the lock or the
  // lease is still held.
  virtual void given_up() = 0;

 private:
  // Calls attempt, which gives 0 or an error number, again as take() says
  // for as long as it gives EWOULDBLOCK, and gives its last result.
  template <typename Attempt>
  int retry(Attempt attempt);

  WaitBounds bounds_;
  std::chrono::steady_clock::duration waited_{};
};

// Lets go of the lock held through fd.
void unlock_file(int fd);

// Keeps the time that the run has waited for locks and leases, which its
// bound holds for over all names together, in memory that the worker
// processes forked after this call share (--jobs), so that the bound holds
// for the run's waits in all of them. Each wait counts its time as it goes,
// after each pause, so waits side by side go past the bound by a pause each
// at most. False, with errno set, when the memory cannot be had; the time
// is then counted in each process alone.
bool share_lock_waits();
