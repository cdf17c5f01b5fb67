#include "runtime/io_report.h"

#include <chrono>

#include "runtime/config.h"
#include "runtime/report.h"

LockWaits::LockWaits(const char *name, const char *outcome)
    : LockWaiter({std::chrono::seconds(DIZSCAN_LOCK_WAIT_NAME), std::chrono::seconds(DIZSCAN_LOCK_WAIT_RUN)}),
      name_(name),
      outcome_(outcome) {}

void LockWaits::waiting() {
  err_msg("Waiting for %s: another process holds its lock.\n", name_);
  flush_errors();
}

void LockWaits::given_up() { err_msg("%s is locked by another process; %s.\n", name_, outcome_); }
