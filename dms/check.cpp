#include "dms/check.h"

#include <cstdint>
#include <cstring>

#include <unistd.h>

#include "dms/archive.h"
#include "dms/format.h"
#include "dms/io.h"
#include "dms/read_ahead.h"
#include "runtime/report.h"

namespace {

// The second line of every CRC report: the stored value, then the computed.
void found_line(std::uint16_t stored, std::uint16_t computed) {
  msg("     Found %04X but calculated %04X!\r\n", stored, computed);
}

const char *record_kind(std::uint16_t number) { return number != 0 ? "track" : "banner"; }

// True when the signature and the disk header are read and the disk header's
// CRC holds; t_Disk then holds the header.
bool check_disk_header(ReadAhead &input) {
  std::uint8_t signature[kSignatureSize];
  const ssize_t got = input.read(signature, sizeof signature);
  if (got != static_cast<ssize_t>(sizeof signature) ||
      std::memcmp(signature, kSignature.data(), sizeof signature) != 0) {
    // Show what was read, as text up to its first NUL byte.
    const std::size_t shown =
        got > 0 ? strnlen(reinterpret_cast<const char *>(signature), static_cast<std::size_t>(got))
                : 0;
    msg("   Not a DMS file! '%.*s' != 'DMS!'\r\n", static_cast<int>(shown),
        reinterpret_cast<const char *>(signature));
    return false;
  }

  if (input.read(t_Disk.bytes.data(), kDiskHeaderSize) != static_cast<ssize_t>(kDiskHeaderSize)) {
    msg("   Could not read DMS header!\r\n");
    return false;
  }
  const std::uint16_t disk_crc = DoBlockCRC(&t_Disk.bytes[kDiskInfo], kDiskInfoSize);
  if (disk_crc != t_Disk.disk_crc()) {
    msg("   Corrupt DMS file, DMS header CRC is invalid.\r\n");
    found_line(t_Disk.disk_crc(), disk_crc);
    return false;
  }
  return true;
}

// Gets the length data bytes of the record whose header t_Track holds: in
// place in the read-ahead chunk when they fit, else read into a buffer of
// their own, which own then holds. False, after saying why, when that buffer
// cannot be allocated or the file ends or a read fails before their end.
bool record_data(ReadAhead &input, std::uint32_t length, Buffer &own, const std::uint8_t *&data) {
  if (length <= input.max_take()) {
    const ReadAhead::Taken taken = input.take(length);
    data = taken.bytes;
    if (taken.got == static_cast<ssize_t>(length)) return true;
  } else {
    own = alloc_buffer(length);
    if (!own) {
      msg("?Failed to allocate (%d bytes) buffer for track data\r\n", static_cast<std::int32_t>(length));
      return false;
    }
    // A length past the end of a regular file can only come up short; not
    // reading it keeps a forged length from pulling the rest of the file into
    // memory.
    data = own.get();
    if (input.holds(length) && input.read(own.get(), length) == static_cast<ssize_t>(length)) return true;
  }
  msg("  Corrupt DMS file, short read in track %d\r\n", t_Track.number());
  return false;
}

}  // namespace

// The walk reads through one read-ahead chunk. Each record's header is
// copied into t_Track; its data is checked where it lies in the chunk, and
// only data longer than the chunk gets a buffer of its own, released before
// the next record.
CheckResult check_archive(int fd) {
  ReadAhead input(fd);
  if (!check_disk_header(input)) return {};

  CheckResult result;
  bool desc_seen = false;
  for (;;) {
    const std::uint64_t header_at = input.offset();
    const ssize_t n = input.read(t_Track.bytes.data(), kTrackHeaderSize);
    if (n < 0) {
      // An error is not the end of the archive: what follows was never seen.
      sys_error("read: ");
      return {};
    }
    if (n < static_cast<ssize_t>(kTrackHeaderSize)) {
      if (!desc_seen) result.scan_from = header_at;
      result.good = true;
      return result;
    }

    if (t_Track.id() != kTrackIdTR) {
      msg("   Corrupt DMS file, offset start did not contain 'TR'!\r\n");
      return {};
    }
    const std::uint16_t number = t_Track.number();
    if (number == kDescTrack && !desc_seen) {
      desc_seen = true;
      result.scan_from = header_at;
    }
    const std::uint16_t header_crc = DoBlockCRC(t_Track.bytes.data(), kTrackCrcCovered);
    if (header_crc != t_Track.header_crc()) {
      msg("   Corrupt DMS file, %s(%d) header CRC is invalid.\r\n", record_kind(number), number);
      found_line(t_Track.header_crc(), header_crc);
      return {};
    }

    const std::uint32_t length = t_Track.length();
    Buffer own;
    const std::uint8_t *data = nullptr;
    if (!record_data(input, length, own, data)) return {};
    const std::uint16_t data_crc = DoBlockCRC(data, length);
    if (data_crc != t_Track.data_crc()) {
      msg("  Corrupt DMS file, %s(%d) data CRC is invalid.\r\n", record_kind(number), number);
      found_line(t_Track.data_crc(), data_crc);
      return {};
    }
  }
}

CheckResult check_path(const char *path) {
  const Fd fd = open_archive(path);
  if (!fd.valid()) return {};
  return check_archive(fd.get());
}

int check_dms(const char *path) { return check_path(path).good ? 1 : 0; }
