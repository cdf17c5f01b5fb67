// Handling the names of a run in worker processes (--jobs=N).
//
// The names are handed out one at a time, each to the next worker that is
// free, so that a slow name holds up only the worker it is on. A worker
// handles its name as a run in one process would, but everything the name
// would write (each message and piece of output with the stream it is
// meant for, the flushes, the description to save as file_id.diz, the
// report's line) is kept in order by a capturing message sink and sent to
// the parent over a pipe. The parent writes each name's output, whole and
// in the order the names were given, through the same sink calls and so
// the same code and messages as a run in one process: the output, the exit
// status and file_id.diz are what --jobs=1 gives. Only the parent writes
// file_id.diz, so workers never race on it.
//
// Worker processes, not threads: what a name's handling changes is kept
// process-wide (the message sink of the name, the name's clock of its
// bounds, the files and the extractor's process group that a signal cleans
// up after, the lock waits), and an extractor's parent-death signal follows
// the thread that forked it, not the process. Each worker has all of that
// to itself. The run's bound on lock waits alone is shared (io/lock.h).
//
// Signals: a signal that ends the parent is passed on to every worker
// first (runtime/signals.h), each of which removes its partial copy or
// journal and stops its extractor's group, and waited for; then the parent
// ends as it would have. A worker dies with its parent (PR_SET_PDEATHSIG)
// and cleans up then. A worker that dies otherwise fails the name it had,
// with a message, and another takes its place.
#pragma once

#include <optional>
#include <vector>

#include "cli/progress.h"
#include "runtime/options.h"

// Reads the value of --jobs: a number from 0 to kMaxWorkers
// (runtime/signals.h) in decimal digits, 0 standing for the number of
// online CPUs. False when it is none.
bool read_jobs(const char *value, unsigned &jobs);

// Handles names with options.jobs worker processes, their output going
// through the sink of progress, and gives the exit status as a run in this
// process would. Nothing when no worker could be started at all (after a
// message): the caller then handles the names itself.
std::optional<int> run_jobs(const std::vector<const char *> &names, const Options &options, Progress &progress);
