// Small archives that show many kinds of record at once, shared by the
// hostile-archive sweeps and the fuzz seeds.
#pragma once

#include <string>
#include <vector>

#include "tests/support.h"

// The description text of mixed_records().
inline std::string mixed_description() { return "  MIXED RECORDS\r\n  one of each kind\r\n"; }

// A banner, a track-0 record, an empty record, the description and an
// ordinary track after it, in file order.
inline std::vector<testing_support::Record> mixed_records() {
  return {
      {.number = 0xFFFF, .data = "ad banner"},
      {.number = 0, .data = std::string("DOS\0boot block", 14)},
      {.number = 7, .data = ""},
      {.number = 80, .data = mixed_description()},
      {.number = 1, .data = std::string(12, '\xA5')},
  };
}

inline std::string mixed_archive() {
  testing_support::DmsBuilder builder;
  builder.info(std::string("\0MaPuS", 6));
  for (const auto &record : mixed_records()) builder.add(record);
  return builder.bytes();
}
