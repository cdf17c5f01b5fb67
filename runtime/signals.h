// Signals during the steps that must not be cut short, and the file size
// signal.
//
// dizscan changes archives in place and starts extractors. Where a signal
// would leave an archive half written, every signal that can be held is held
// until the archive is whole again; where the run would end with a partial
// temporary file behind it or an extractor still running, the file is
// removed and the extractor's process group stopped first. Either way the
// run then ends as the signal asks, with the usual status for it.
#pragma once

#include <cstddef>

#include <signal.h>
#include <sys/types.h>

// Holding signals (SignalHold) and naming the file that a signal removes
// (remove_on_stop) are io's, since temporary files are made under them;
// the steps that hold signals find them here too.
#include "io/signal_hold.h"

// Ignores SIGXFSZ for the whole run, so that a write past the file size limit
// fails with EFBIG and is reported and rolled back like any failed write,
// instead of ending the process between two writes.
void ignore_file_size_signal();

// While an object lives, a signal whose default action ends the process
// (but those of faults and SIGKILL) first removes the file named by
// remove_on_stop (io/signal_hold.h) and stops the process group named by
// stop_group_on_signal (if any), then ends the run as it would have.
// Signals that the run was started with ignored stay ignored. Objects
// nest: the outermost sets the handlers and, when it goes, puts back what
// they replaced, unless keep_handlers_once_set() was called; each clears
// the file and the group it may have named when it goes.
class SignalCleanup {
 public:
  SignalCleanup();
  ~SignalCleanup();
  SignalCleanup(const SignalCleanup &) = delete;
  SignalCleanup &operator=(const SignalCleanup &) = delete;
};

// A private directory that a signal removes with what is in it, under any
// SignalCleanup: its entries (a null-terminated list of names in the
// directory open at dir), then the directory itself, name in the
// directory open at parent.
struct RemovedDir {
  int parent;
  const char *name;
  int dir;
  const char *const *entries;
};

// Lets the handlers, once set, stay for the rest of the process: with
// nothing named they end the run as the default action does, so the
// command line's run sets them once, the first time it rewrites an archive,
// starts an extractor or the like, and not once for each archive.
void keep_handlers_once_set();

// Sets the handlers of SignalCleanup, if they are not in place; naming a
// worker or the progress line below sets them too. Only a SignalCleanup
// puts back what they replaced.
void set_handlers();

// Names the private directory that a signal removes, or none (nullptr).
// Unlike the file of remove_on_stop, it stays named across SignalCleanup
// objects until it is replaced; it must stay valid until then.
void remove_dir_on_stop(const RemovedDir *dir);

// The most worker processes that a run has (--jobs).
inline constexpr std::size_t kMaxWorkers = 1024;

// Names the worker process in slot (below kMaxWorkers), a child of this
// process, that a signal stops under a SignalCleanup, or none (0). The
// signal is passed on to every worker named, with SIGCONT after it so that
// a stopped one acts on it too, and each is waited for before this process
// ends: a worker's own cleanup (its partial copy removed, its extractor's
// group stopped) is done by then, or the rewrite it holds the signal for is
// finished. A worker must not be reaped while it is named.
void stop_worker_on_signal(std::size_t slot, pid_t worker);

// In a worker process just made: none of the workers that its parent named
// is named any more.
void forget_workers();

// Says whether the progress line is drawn on standard error now: a signal
// that ends the run under a SignalCleanup erases it first (a carriage
// return and an erase to the end of the line), so that the terminal is
// left without it.
void progress_line_drawn(bool drawn);

// Names the process group (by its leader, a child of this process) that a
// signal stops under a SignalCleanup, as stop_group does, or none (0). The
// leader must not be reaped while it is named.
void stop_group_on_signal(pid_t leader);

// Stops the process group whose leader is leader, a child of this process:
// SIGTERM to the group, up to a short grace time for the leader to end, then
// SIGKILL for whatever of the group is left, and reaps the leader. Makes
// only calls that a signal handler may make.
void stop_group(pid_t leader);
