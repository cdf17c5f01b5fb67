// The signals that ask a run to stop (SIGINT, SIGTERM, SIGHUP, SIGQUIT), and
// the file size signal.
//
// dizscan changes archives in place. Where a stop would leave an archive
// half written, the stop signals are held until the archive is whole again;
// where it would leave a partial temporary file behind, that file is removed
// first. Either way the run then ends as the signal asks, with the usual
// status for it.
#pragma once

#include <signal.h>

// Ignores SIGXFSZ for the whole run, so that a write past the file size limit
// fails with EFBIG and is reported and rolled back like any failed write,
// instead of ending the process between two writes.
void ignore_file_size_signal();

// While an object lives, the stop signals are blocked: one that comes is
// held, and acts when the object goes, after everything it covered is done.
class StopSignalHold {
 public:
  StopSignalHold();
  ~StopSignalHold();
  StopSignalHold(const StopSignalHold &) = delete;
  StopSignalHold &operator=(const StopSignalHold &) = delete;

 private:
  sigset_t previous_;
};

// While an object lives, a stop signal first removes the file named by
// remove_on_stop (if any), then ends the run as it would have. Signals that
// the run was started with ignored stay ignored.
class StopSignalCleanup {
 public:
  StopSignalCleanup();
  ~StopSignalCleanup();
  StopSignalCleanup(const StopSignalCleanup &) = delete;
  StopSignalCleanup &operator=(const StopSignalCleanup &) = delete;

 private:
  struct sigaction previous_[4];
};

// Names the file that a stop signal removes under a StopSignalCleanup, or
// none (nullptr). The string must stay valid until it is replaced.
void remove_on_stop(const char *path);
