// The tests' own walk of DMS archive bytes in memory, and their own CRC.
// Both read the layout afresh, without the program's headers, so that the
// unit tests and the fuzz targets judge the program against a second reading
// of it. The fuzz targets link this without GoogleTest.
//
// The walk: the signature "DMS!" (4 bytes), the disk header (52 bytes, the
// last two the CRC of the 50 before), then records of a 20-byte header and
// its data, for as long as 20 bytes or more are left. A record header holds
// the id "TR" at 0, the number at 2, the data length (32 bits) at 4, the mode
// at 12, the CRC of the data at 16 and the CRC of header bytes 0 to 17 at 18,
// all big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace testing_support {

// CRC-16/ARC (reflected polynomial 0xA001, initial 0, no final XOR), from a
// table the tests compute bit by bit, independent of the program's table.
std::uint16_t reference_crc(std::string_view bytes);

// A record header as the walk read it; the CRCs are the stored ones.
struct WalkedRecord {
  std::size_t offset = 0;  // where its header starts
  std::uint16_t id = 0;
  std::uint16_t number = 0;
  std::uint32_t length = 0;
  std::uint16_t mode = 0;
  std::uint16_t data_crc = 0;
  std::uint16_t header_crc = 0;

  std::size_t data_offset() const { return offset + 20; }
  std::size_t end() const { return data_offset() + length; }
};

// Why the walk ended.
enum class WalkEnd {
  kWhole,             // every CRC held and fewer than 20 bytes are left
  kNoSignature,       // fewer than 4 bytes, or not "DMS!"
  kShortDiskHeader,   // the disk header is cut off
  kDiskCrc,           // the disk header's CRC does not hold
  kNotTR,             // a record header without the id "TR"
  kHeaderCrc,         // a record header's CRC does not hold
  kShortData,         // a record's data is cut off
  kDataCrc,           // a record's data CRC does not hold
};

struct Walk {
  WalkEnd end = WalkEnd::kWhole;
  std::vector<WalkedRecord> records;  // the records that verified, in file order
  WalkedRecord stopped;               // from kNotTR on: the record the walk stopped at
  std::uint16_t stored_crc = 0;       // with a CRC end: the CRC stored ...
  std::uint16_t computed_crc = 0;     // ... and the one the bytes give
  std::size_t records_end = 56;       // where the last record that verified ends
};

Walk walk_archive(std::string_view archive);

// The first of records numbered number, or nullptr when there is none.
const WalkedRecord *first_numbered(const std::vector<WalkedRecord> &records, std::uint16_t number);

// A record's data, and its header and data together, within the archive it
// was walked in.
std::string_view record_data(std::string_view archive, const WalkedRecord &record);
std::string_view whole_record(std::string_view archive, const WalkedRecord &record);

}  // namespace testing_support
