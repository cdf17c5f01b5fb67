#include "dms/check.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include <unistd.h>

#include "checksum/crc16.h"
#include "dms/records.h"
#include "io/open.h"
#include "runtime/io_report.h"
#include "runtime/report.h"

namespace {

// The second line of every CRC report: the stored value, then the computed.
void found_line(std::uint16_t stored, std::uint16_t computed) {
  msg("     Found %04X but calculated %04X!\r\n", stored, computed);
}

const char *record_kind(std::uint16_t number) { return number != 0 ? "track" : "banner"; }

// Reads the signature and the disk header into t_Disk and checks the
// header's CRC. kOk when they hold; otherwise why not, after saying so.
Result check_disk_header(RecordReader &input) {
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
    return got < 0 ? Result::kUnreadable : Result::kDamaged;
  }

  const ssize_t header = input.read(t_Disk.bytes.data(), kDiskHeaderSize);
  if (header != static_cast<ssize_t>(kDiskHeaderSize)) {
    msg("   Could not read DMS header!\r\n");
    return header < 0 ? Result::kUnreadable : Result::kDamaged;
  }
  const std::uint16_t disk_crc = DoBlockCRC(&t_Disk.bytes[kDiskInfo], kDiskInfoSize);
  if (disk_crc != t_Disk.disk_crc()) {
    msg("   Corrupt DMS file, DMS header CRC is invalid.\r\n");
    found_line(t_Disk.disk_crc(), disk_crc);
    return Result::kDamaged;
  }
  return Result::kOk;
}

// The verdict on a record whose data could not be had, after saying why.
Result data_failure(const RecordReader &input, const TrackHeader &header) {
  msg("  Corrupt DMS file, short read in track %d\r\n", header.number());
  return input.stop() == RecordReader::Stop::kReadError ? Result::kUnreadable : Result::kDamaged;
}

// The CRC of the data of the record whose header input gave last, read
// piece by piece. False when the data could not be had.
bool data_crc(RecordReader &input, std::uint16_t &crc) {
  crc = 0;
  std::span<const std::uint8_t> piece;
  do {
    if (!input.data(piece)) return false;
    crc = crc16_update(crc, piece.data(), piece.size());
  } while (input.data_left() != 0);
  return true;
}

}  // namespace

// Each record's data is checked where it lies in the read-ahead chunk, data
// longer than the chunk one chunk's worth at a time.
CheckResult check_archive(int fd) {
  RecordReader input(fd, 0);
  CheckResult result;
  if (const Result disk = check_disk_header(input); disk != Result::kOk) {
    result.verdict = disk;
    return result;
  }

  while (input.next(t_Track)) {
    if (t_Track.id() != kTrackIdTR) {
      msg("   Corrupt DMS file, offset start did not contain 'TR'!\r\n");
      return {};
    }
    const std::uint16_t number = t_Track.number();
    const std::uint16_t header_crc = DoBlockCRC(t_Track.bytes.data(), kTrackCrcCovered);
    if (header_crc != t_Track.header_crc()) {
      msg("   Corrupt DMS file, %s(%d) header CRC is invalid.\r\n", record_kind(number), number);
      found_line(t_Track.header_crc(), header_crc);
      return {};
    }

    std::uint16_t computed = 0;
    if (!data_crc(input, computed)) {
      result.verdict = data_failure(input, t_Track);
      return result;
    }
    if (computed != t_Track.data_crc()) {
      msg("  Corrupt DMS file, %s(%d) data CRC is invalid.\r\n", record_kind(number), number);
      found_line(t_Track.data_crc(), computed);
      return {};
    }
    if (number == kDescTrack && !result.desc) result.desc = FoundRecord{input.record_offset(), t_Track};
    result.banners.take(number);
  }
  if (input.stop() == RecordReader::Stop::kReadError) {
    // An error is not the end of the archive: what follows was never seen.
    errno = input.error();
    sys_error("read: ");
    result.verdict = Result::kUnreadable;
    return result;
  }
  result.verdict = result.desc ? Result::kOk : Result::kNoDescription;
  result.records_end = input.record_offset();
  return result;
}

int check_dms(const char *path) {
  LockWaits waits(path);
  const InputFile archive = open_reported(path, Purpose::kRead, waits);
  if (!archive.valid()) return 0;
  return check_archive(archive.read.get()).good() ? 1 : 0;
}
