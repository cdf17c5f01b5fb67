// The layers of the sources: io/ is the lowest of dizscan's own, so a file
// there includes, of the project's headers, only those of io/.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support.h"

namespace {

using testing_support::read_file;

TEST(Layers, IoIncludesOnlyIo) {
  const std::filesystem::path io = std::filesystem::path(DIZSCAN_SOURCE_DIR) / "io";
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(io)) {
    ++files;
    std::istringstream lines(read_file(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("#include \"")) {
        EXPECT_TRUE(line.starts_with("#include \"io/")) << entry.path() << ": " << line;
      }
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
