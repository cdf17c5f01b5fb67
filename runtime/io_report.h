// What the I/O layer's outcomes say: io/ tells its callers what happened and
// prints nothing, and these turn that into the run's messages.
#pragma once

#include "io/lock.h"

// The lock and lease waits of one name, within the bounds of the build
// (DIZSCAN_LOCK_WAIT_NAME seconds for the name, DIZSCAN_LOCK_WAIT_RUN for
// the run), with their messages on standard error:
// - as a wait begins, "Waiting for NAME: another process holds its lock.",
//   flushed, so that it is seen while the run waits;
// - when it is given up, "NAME is locked by another process; OUTCOME.".
class LockWaits final : public LockWaiter {
 public:
  // name is the file as messages call it; outcome says, in the message of a
  // wait given up, what became of it.
  explicit LockWaits(const char *name, const char *outcome = "it was left as it was");

 private:
  void waiting() override;
  void given_up() override;

  const char *name_;
  const char *outcome_;
};
