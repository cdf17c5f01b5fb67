// Runs of the binary with one system call made to fail by the fault shim
// (tests/fault_shim.c, preloaded into the child).
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace testing_support {

// Which call fails; see tests/fault_shim.c.
struct Fault {
  std::string call;           // FAULT_CALL: write, fsync, ftruncate, read, pread, lseek, flock, ...,
                              // or several ("write,fsync"), counted together
  int nth = 1;                // FAULT_NTH: the matching call that fails, from 1
  std::string error = "EIO";  // FAULT_ERRNO: a name such as ENOSPC, or a number
  std::string path;           // FAULT_PATH: only files whose path contains this
  std::string name;           // FAULT_NAME: only files of exactly this name
  int times = 1;              // FAULT_TIMES: calls that fail from the nth on; 0: all
  std::string mark;           // FAULT_MARK: file created once the fault was injected
  bool once = false;          // FAULT_ONCE=1: only the process that creates the mark injects it
  bool stop = false;          // FAULT_ACTION=stop: SIGSTOP before the call instead of failing it
  bool kill = false;          // FAULT_ACTION=kill: SIGKILL before the call instead of failing it
  std::string pauses;         // FAULT_PAUSES: file that the pause of every nanosleep is added to
  std::string journal;        // FAULT_JOURNAL: file that every change to a file system is written to
};

// NAME=VALUE settings for RunOptions::env that preload the shim and make it
// inject the fault. The sanitizer runtime of the test build must be told that
// it no longer comes first.
inline std::vector<std::string> fault_env(const Fault &fault) {
  const char *asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> env{
      std::string("LD_PRELOAD=") + FAULT_SHIM,
      std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
          "verify_asan_link_order=0",
      "FAULT_CALL=" + fault.call,
      "FAULT_NTH=" + std::to_string(fault.nth),
      "FAULT_ERRNO=" + fault.error,
      "FAULT_TIMES=" + std::to_string(fault.times),
  };
  if (!fault.path.empty()) env.push_back("FAULT_PATH=" + fault.path);
  if (!fault.name.empty()) env.push_back("FAULT_NAME=" + fault.name);
  if (!fault.mark.empty()) env.push_back("FAULT_MARK=" + fault.mark);
  if (fault.once) env.push_back("FAULT_ONCE=1");
  if (fault.stop) env.push_back("FAULT_ACTION=stop");
  if (fault.kill) env.push_back("FAULT_ACTION=kill");
  if (!fault.pauses.empty()) env.push_back("FAULT_PAUSES=" + fault.pauses);
  if (!fault.journal.empty()) env.push_back("FAULT_JOURNAL=" + fault.journal);
  return env;
}

}  // namespace testing_support
