/*
 * Turns the outcome of opening a file into messages, and a failure into the Result of its name.
 * open_reported hands the caller's LockWaits to open_input, then words whatever failure the
 * returned InputFile carries. It returns that InputFile in either case, so the caller must look at
 * failure before using it, and can pass a failed one to open_failure.
 */
#include "runtime/io_report.h"

#include <chrono>

#include "runtime/config.h"
#include "runtime/report.h"

// Both strings are kept as pointers, not copied, so they must outlive this object.
LockWaits::LockWaits(const char *name, const char *outcome)
    : LockWaiter({std::chrono::seconds(DIZSCAN_LOCK_WAIT_NAME), std::chrono::seconds(DIZSCAN_LOCK_WAIT_RUN)}),
      name_(name),
      outcome_(outcome) {}

void LockWaits::waiting() {
  err_msg("Waiting for %s: another process holds its lock.\n", name_);
  flush_errors();
}

void LockWaits::given_up() { err_msg("%s is locked by another process; %s.\n", name_, outcome_); }

InputFile open_reported(const char *name, Purpose purpose, LockWaits &waits) {
  InputFile file = open_input(name, purpose, waits);
  switch (file.failure) {
    case OpenFailure::kNone:
      message_sink().opened(file.st);
      break;
    case OpenFailure::kSystem:
      error_reportf(file.error, "Failed to open file %s", name);
      break;
    case OpenFailure::kForeignLink:
      err_msg("%s: a symbolic link owned by another user is not followed.\n", name);
      break;
    case OpenFailure::kLastLink:
      err_msg("%s is a symbolic link; it was left as it was.\n", name);
      break;
    case OpenFailure::kNotRegular:
      err_msg("Failed to open file %s: Not a regular file\n", name);
      break;
    case OpenFailure::kNoProc:
      err_msg("Failed to open file %s: /proc is not mounted\n", name);
      break;
    case OpenFailure::kLeased:
      // LockWaits has said that the lease was given up.
      break;
  }
  return file;
}

// Call only after a failure: kNone would come out as kUnreadable too.
Result open_failure(const InputFile &file) {
  return file.failure == OpenFailure::kLeased ? Result::kLocked : Result::kUnreadable;
}
