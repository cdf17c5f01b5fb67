// DMS archive layout and the shared header records; the block CRC that
// covers them is in checksum/crc16.h.
//
// A DMS archive stores an Amiga disk image track by track. Every integer in
// the file is big-endian.
//
//   offset  size    content
//   0       4       signature "DMS!"
//   4       52      disk header (DiskHeader)
//   56      20      first track header (TrackHeader)
//   76      length  its data
//   ...             further records: a 20-byte track header, then its data
//
// There is no record count and no end marker: a walk ends when fewer than 20
// bytes are left for the next track header, and such a trailing fragment is
// the end of the archive, not damage.
//
// DiskHeader (52 bytes)
//   0   50  info       opaque; copied unchanged
//   50  2   disk_crc   CRC of the 50 bytes of info (file offsets 4..53)
//
// TrackHeader (20 bytes)
//   0   2   id         "TR" (0x5452)
//   2   2   number     track number: 0 track zero, 1..99 ordinary tracks
//                      (80 is the description), 100..65534 dropped by
//                      banner stripping, 0xFFFF banner
//   4   4   length     count of data bytes after the header
//   8   2   length_a   low 16 bits of length
//   10  2   length_b   low 16 bits of length
//   12  2   mode       0: data stored plainly
//   14  2   spare      16-bit sum of the unpacked data bytes
//   16  2   data_crc   CRC of the length data bytes
//   18  2   header_crc CRC of header bytes 0..17
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Byte order helpers. Each widens to std::uint32_t before shifting, so a byte
// never shifts into the sign bit of a promoted int.
constexpr std::uint16_t get_be16(const std::uint8_t *p) {
  return static_cast<std::uint16_t>((std::uint32_t{p[0]} << 8) | std::uint32_t{p[1]});
}
constexpr std::uint32_t get_be32(const std::uint8_t *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
constexpr void put_be16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
constexpr void put_be32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// File layout.
constexpr std::size_t kSignatureSize = 4;
constexpr std::size_t kDiskHeaderSize = 52;
constexpr std::size_t kTrackHeaderSize = 20;
constexpr std::size_t kFirstTrackOffset = kSignatureSize + kDiskHeaderSize;  // 56
constexpr std::array<std::uint8_t, kSignatureSize> kSignature{'D', 'M', 'S', '!'};

// DiskHeader field offsets.
constexpr std::size_t kDiskInfo = 0;
constexpr std::size_t kDiskInfoSize = 50;
constexpr std::size_t kDiskCrc = 50;

// TrackHeader field offsets.
constexpr std::size_t kTrackId = 0;
constexpr std::size_t kTrackNumber = 2;
constexpr std::size_t kTrackLength = 4;
constexpr std::size_t kTrackLengthA = 8;
constexpr std::size_t kTrackLengthB = 10;
constexpr std::size_t kTrackMode = 12;
constexpr std::size_t kTrackSpare = 14;
constexpr std::size_t kTrackDataCrc = 16;
constexpr std::size_t kTrackHeaderCrc = 18;
constexpr std::size_t kTrackCrcCovered = 18;  // header bytes covered by header_crc

// Magic values and track numbers.
constexpr std::uint16_t kTrackIdTR = 0x5452;  // "TR"
constexpr std::uint16_t kTrackZero = 0;
constexpr std::uint16_t kLastOrdinaryTrack = 99;
constexpr std::uint16_t kDescTrack = 80;
constexpr std::uint16_t kBannerTrack = 0xFFFF;

// The raw bytes of a disk header, as they stand in the file.
struct DiskHeader {
  std::array<std::uint8_t, kDiskHeaderSize> bytes;

  std::uint16_t disk_crc() const { return get_be16(&bytes[kDiskCrc]); }
};
static_assert(sizeof(DiskHeader) == kDiskHeaderSize);

// The raw bytes of a track header, as they stand in the file.
struct TrackHeader {
  std::array<std::uint8_t, kTrackHeaderSize> bytes;

  std::uint16_t id() const { return get_be16(&bytes[kTrackId]); }
  std::uint16_t number() const { return get_be16(&bytes[kTrackNumber]); }
  std::uint32_t length() const { return get_be32(&bytes[kTrackLength]); }
  std::uint16_t mode() const { return get_be16(&bytes[kTrackMode]); }
  std::uint16_t data_crc() const { return get_be16(&bytes[kTrackDataCrc]); }
  std::uint16_t header_crc() const { return get_be16(&bytes[kTrackHeaderCrc]); }
};
static_assert(sizeof(TrackHeader) == kTrackHeaderSize);

// The process-wide current headers through which the DMS operations pass the
// header they are working on. Only one DMS operation runs at a time.
extern DiskHeader t_Disk;
extern TrackHeader t_Track;

// The 16-bit sum of count bytes, the DMS checksum of unpacked data.
std::uint16_t data_sum(const std::uint8_t *block, std::uint32_t count);
