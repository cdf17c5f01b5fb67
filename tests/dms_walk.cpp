/*
 * Reads a DMS archive from memory and checks its CRCs in file order, stopping at the first thing
 * that does not hold. walk_archive hands each check to crc_fails, which fills in the end and both
 * CRC values on a mismatch and otherwise leaves the Walk alone. The records keep offsets, not
 * bytes, so record_data and whole_record need the same archive again and return views that last no
 * longer than its bytes.
 */
#include "tests/dms_walk.h"

#include <array>

namespace testing_support {

namespace {

constexpr std::size_t kSignatureEnd = 4;
constexpr std::size_t kFirstRecord = 56;
constexpr std::size_t kHeader = 20;

// Entry i is the register after byte i was fed into a zero register, shifted
// out one bit at a time.
constexpr std::array<std::uint16_t, 256> crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned reg = i;
    // Byte 0x80 shifts right seven times to 1; the eighth step drops that bit and leaves 0xA001.
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) != 0 ? (reg >> 1) ^ 0xA001 : reg >> 1;
    table[i] = static_cast<std::uint16_t>(reg);
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> kCrcTable = crc_table();

// Without the cast, a signed char of 0xFF would widen to 0xFFFFFFFF. The index is not checked, so
// callers test the size first.
unsigned byte_at(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }

std::uint16_t be16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(byte_at(bytes, at) << 8 | byte_at(bytes, at + 1));
}

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  return std::uint32_t{be16(bytes, at)} << 16 | be16(bytes, at + 2);
}

// Ends the walk at a CRC that does not hold; false when it holds.
bool crc_fails(Walk &walk, WalkEnd end, std::uint16_t stored, std::string_view covered) {
  const std::uint16_t computed = reference_crc(covered);
  if (computed == stored) return false;
  walk.end = end;
  walk.stored_crc = stored;
  walk.computed_crc = computed;
  return true;
}

}  // namespace

std::uint16_t reference_crc(std::string_view bytes) {
  unsigned reg = 0;
  for (const char c : bytes) reg = (reg >> 8) ^ kCrcTable[(reg ^ static_cast<unsigned char>(c)) & 0xFF];
  return static_cast<std::uint16_t>(reg);
}

Walk walk_archive(std::string_view archive) {
  Walk walk;
  if (archive.substr(0, kSignatureEnd) != "DMS!") {
    walk.end = WalkEnd::kNoSignature;
    return walk;
  }
  if (archive.size() < kFirstRecord) {
    walk.end = WalkEnd::kShortDiskHeader;
    return walk;
  }
  if (crc_fails(walk, WalkEnd::kDiskCrc, be16(archive, 54), archive.substr(4, 50))) return walk;

  std::size_t at = kFirstRecord;
  while (archive.size() - at >= kHeader) {
    // A reference into the Walk, so an early return leaves the failing record in stopped.
    WalkedRecord &r = walk.stopped;
    r = {.offset = at,
         .id = be16(archive, at),
         .number = be16(archive, at + 2),
         .length = be32(archive, at + 4),
         .mode = be16(archive, at + 12),
         .data_crc = be16(archive, at + 16),
         .header_crc = be16(archive, at + 18)};
    if (r.id != 0x5452) {
      walk.end = WalkEnd::kNotTR;
      return walk;
    }
    if (crc_fails(walk, WalkEnd::kHeaderCrc, r.header_crc, archive.substr(at, 18))) return walk;
    // Compares with the bytes left instead of adding the length to the offset, which could wrap
    // where size_t has 32 bits. It comes before record_data, whose substr would silently shorten
    // the data.
    if (r.length > archive.size() - r.data_offset()) {
      walk.end = WalkEnd::kShortData;
      return walk;
    }
    if (crc_fails(walk, WalkEnd::kDataCrc, r.data_crc, record_data(archive, r))) return walk;
    walk.records.push_back(r);
    at = walk.records_end = r.end();
  }
  // Still holds the last record that verified, so it is cleared.
  walk.stopped = {};
  return walk;
}

const WalkedRecord *first_numbered(const std::vector<WalkedRecord> &records, std::uint16_t number) {
  for (const WalkedRecord &r : records)
    if (r.number == number) return &r;
  return nullptr;
}

std::string_view record_data(std::string_view archive, const WalkedRecord &record) {
  return archive.substr(record.data_offset(), record.length);
}

std::string_view whole_record(std::string_view archive, const WalkedRecord &record) {
  return archive.substr(record.offset, record.end() - record.offset);
}

}  // namespace testing_support
