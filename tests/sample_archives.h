// Small archives that show many kinds of record at once, shared by the
// hostile-archive sweeps and the fuzz seeds, and the start of an ARJ
// archive, shared by the format table's tests and the fuzz seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checksum/crc32.h"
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

// An ARJ main header with a right CRC-32: 0x60 0xEA, its size, the header
// (first header size 30, then zeros) and the CRC.
inline std::string arj_header() {
  std::string header(30, '\0');
  header[0] = 30;
  header[4] = 2;  // file type: main header
  const std::uint32_t crc = crc32_update(0, header.data(), header.size());
  std::string out = std::string("\x60\xEA\x1E\x00", 4) + header;
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>(crc >> shift);
  return out;
}
