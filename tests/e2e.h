// Base fixture of the end-to-end tests: each test gets its own scratch
// directory, which is the working directory of the binary it runs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support.h"

class EndToEnd : public ::testing::Test {
 protected:
  testing_support::ScratchDir dir;

  testing_support::RunResult run(const std::vector<std::string> &args, testing_support::RunOptions options = {}) {
    if (options.cwd.empty()) options.cwd = dir.path();
    return testing_support::run_dizscan(args, options);
  }
};
