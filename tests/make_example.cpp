// Writes the example archive to the path given on the command line.
#include <cstdio>

#include "tests/example_archive.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.dms\n", argv[0]);
    return 2;
  }
  testing_support::write_file(argv[1], example_archive());
  return 0;
}
