// The programs that the tests put at the extractor paths of the test
// binaries (dizscan_test_extractors and dizscan_test_bounds, whose
// extractors all lie in TEST_EXTRACTORS_DIR): the lock under which the
// tests take turns at that folder, and the subreaper that sees an
// extractor's process group gone.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support.h"

namespace testing_support {

using Deadline = std::chrono::steady_clock::time_point;

// The safety net of the runs that could wait for ever when the code under
// test is wrong.
inline Deadline a_minute_from_now() { return std::chrono::steady_clock::now() + std::chrono::minutes(1); }

// Holds the folder of the test binaries' extractors for as long as it
// lives. The tests run side by side in processes of their own, and those
// that put a program in that folder take turns.
class StandInFolder {
 public:
  StandInFolder() {
    std::filesystem::create_directories(TEST_EXTRACTORS_DIR);
    fd_ = open(TEST_EXTRACTORS_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    int locked;
    while ((locked = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    EXPECT_EQ(locked, 0) << std::strerror(errno);
  }
  ~StandInFolder() {
    if (fd_ >= 0) close(fd_);
  }
  StandInFolder(const StandInFolder &) = delete;
  StandInFolder &operator=(const StandInFolder &) = delete;

 private:
  int fd_ = -1;
};

// While it lives, this process reaps what the children of its children
// leave behind.
class Subreaper {
 public:
  Subreaper() { EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  Subreaper(const Subreaper &) = delete;
  Subreaper &operator=(const Subreaper &) = delete;

  // Reaps every child that is left, as each ends, then expects nothing of
  // group to be left. A process still there after a minute, the safety net,
  // fails the test and is killed.
  static void expect_group_gone(pid_t group) {
    const Deadline deadline = a_minute_from_now();
    for (;;) {
      const pid_t reaped = waitpid(-1, nullptr, WNOHANG);
      if (reaped < 0 && errno == ECHILD) break;
      if (reaped != 0) continue;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the group " << group << " is still there after a minute";
        kill(-group, SIGKILL);
        break;
      }
      const timespec pause{0, 1'000'000};
      nanosleep(&pause, nullptr);
    }
    errno = 0;
    EXPECT_EQ(kill(-group, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
};

}  // namespace testing_support
