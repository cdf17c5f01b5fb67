// Signals held across the steps that a signal must not cut in two, and the
// file that a signal ending the run removes before it ends: the temporary
// files (io/temp_file.h) are made and removed under these, and the run's
// handlers of such signals (runtime/signals.h) remove the file named here.
#pragma once

#include <signal.h>

// While an object lives, every signal is blocked (32 and 33, which the C
// library keeps for itself, too) but those that report a fault of the
// process itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
// SIGSYS: blocking them is undefined for a real fault and would hide a
// sanitizer's report), and SIGKILL and SIGSTOP, which cannot be. One that
// comes is held, and acts when the object goes, after everything it covered
// is done: a signal that ends the process then ends it, one that the run was
// started with ignored stays ignored.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold &) = delete;
  SignalHold &operator=(const SignalHold &) = delete;

 private:
  sigset_t previous_;
};

// Names the file that a signal ending the run removes first, name in the
// directory open at dir (or AT_FDCWD), or none (nullptr). The string and
// the directory's descriptor must stay valid until they are replaced.
void remove_on_stop(int dir, const char *name);

// Removes the file that remove_on_stop names, if any, making only calls that
// a signal handler may make.
void remove_named_file();
