// What the I/O layer's outcomes say: io/ tells its callers what happened and
// prints nothing, and these turn that into the run's messages.
#pragma once

#include "io/lock.h"
#include "io/open.h"
#include "runtime/result.h"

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

// Opens the file at name as io/open.h's open_input does, and reports on
// standard error why it could not, as open_input's comment gives each
// failure's message. The file opened is the message sink's (opened()).
InputFile open_reported(const char *name, Purpose purpose, LockWaits &waits);

// The result of a name whose file open_reported could not open: kLocked
// when a lease was given up, kUnreadable otherwise.
Result open_failure(const InputFile &file);
