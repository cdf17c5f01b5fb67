// Writes the seed archives of the fuzz targets into the directory given on
// the command line: the project's example, an archive with one record of
// each kind, and small archives that reach each message of the check and
// the display.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/example_archive.h"
#include "tests/sample_archives.h"
#include "tests/support.h"

using namespace testing_support;

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"example", example_archive()},
      {"mixed", mixed_archive()},
      {"header-only", DmsBuilder().bytes()},
      {"trailing-fragment", DmsBuilder().add(1, "abc").raw(std::string(19, 'T')).bytes()},
      {"two-descriptions", DmsBuilder().add(80, "first\n").add(80, "second\n").bytes()},
      {"packed-description", DmsBuilder().add({.number = 80, .data = "packed", .mode = 1}).bytes()},
      {"empty-description", DmsBuilder().add(80, "").bytes()},
      {"long-record", DmsBuilder().add(2, std::string(70000, 'L')).add(80, "after\n").bytes()},
      {"forged-length", DmsBuilder().add({.number = 80, .data = "hi", .length = 0xFFFFFFF0u}).bytes()},
      {"short", "DM"},
      {"other-signature", "ZIP!" + std::string(60, 'x')},
      {"short-disk-header", "DMS!" + std::string(51, '\0')},
      {"disk-crc", DmsBuilder().info("x").disk_crc(0xBEEF).bytes()},
      {"no-tr", DmsBuilder().add({.number = 1, .data = "d", .id = 0x5453}).bytes()},
      {"header-crc", DmsBuilder().add(1, "ok").add({.number = 5, .data = "data", .header_crc = 0xABCD}).bytes()},
      {"data-crc", DmsBuilder().add({.number = 0, .data = "abc", .data_crc = 0x2222}).bytes()},
      {"length-past-end", DmsBuilder().add({.number = 7, .data = "abc", .length = 4}).bytes()},
  };
  for (const auto &[name, bytes] : seeds) write_file(std::string(argv[1]) + "/" + name + ".dms", bytes);
  return 0;
}
