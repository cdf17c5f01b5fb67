#include "dms/check.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/settings.h"
#include "dms/desc.h"
#include "dms/format.h"
#include "dms/io.h"
#include "dms/read_ahead.h"
#include "dms/strip.h"

namespace {

// Cuts a regular file at fd down to size bytes, if it is longer: what an
// O_TRUNC at open would have left after size bytes were written. Other files
// are left alone. True on success, false with errno set.
bool cut_to(int fd, std::size_t size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) <= size) return true;
  return ftruncate(fd, static_cast<off_t>(size)) == 0;
}

// The second line of every CRC report: the stored value, then the computed.
void found_line(std::uint16_t stored, std::uint16_t computed) {
  msg("     Found %04X but calculated %04X!\r\n", stored, computed);
}

const char *record_kind(std::uint16_t number) { return number != 0 ? "track" : "banner"; }

// Where the driver's scan starts. The check walks every header before the
// scan runs, so it leaves here the offset of the first description record it
// met or, without one, of the end of its walk: for the archive it verified,
// the place where a scan from the first record would arrive, reached without
// two more system calls per record.
std::uint64_t scan_start = kFirstTrackOffset;

// Walks the open archive for check_dms; 1 when every CRC holds. The walk
// reads through one read-ahead chunk, while each record still gets a buffer
// of its own length, released before the next.
int check_records(int fd) {
  ReadAhead input(fd);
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
    return 0;
  }

  if (input.read(t_Disk.bytes.data(), kDiskHeaderSize) != static_cast<ssize_t>(kDiskHeaderSize)) {
    msg("   Could not read DMS header!\r\n");
    return 0;
  }
  const std::uint16_t disk_crc = DoBlockCRC(&t_Disk.bytes[kDiskInfo], kDiskInfoSize);
  if (disk_crc != t_Disk.disk_crc()) {
    msg("   Corrupt DMS file, DMS header CRC is invalid.\r\n");
    found_line(t_Disk.disk_crc(), disk_crc);
    return 0;
  }

  bool desc_seen = false;
  for (;;) {
    const std::uint64_t header_at = input.offset();
    const ssize_t n = input.read(t_Track.bytes.data(), kTrackHeaderSize);
    if (n < 0) {
      // An error is not the end of the archive: what follows was never seen.
      sys_error("read: ");
      return 0;
    }
    if (n < static_cast<ssize_t>(kTrackHeaderSize)) {
      if (!desc_seen) scan_start = header_at;
      return 1;
    }

    if (t_Track.id() != kTrackIdTR) {
      msg("   Corrupt DMS file, offset start did not contain 'TR'!\r\n");
      return 0;
    }
    const std::uint16_t number = t_Track.number();
    if (number == kDescTrack && !desc_seen) {
      desc_seen = true;
      scan_start = header_at;
    }
    const std::uint16_t header_crc = DoBlockCRC(t_Track.bytes.data(), kTrackCrcCovered);
    if (header_crc != t_Track.header_crc()) {
      msg("   Corrupt DMS file, %s(%d) header CRC is invalid.\r\n", record_kind(number), number);
      found_line(t_Track.header_crc(), header_crc);
      return 0;
    }

    const std::uint32_t length = t_Track.length();
    Buffer data = alloc_buffer(length);
    if (!data) {
      msg("?Failed to allocate (%d bytes) buffer for track data\r\n", static_cast<std::int32_t>(length));
      return 0;
    }
    // A length past the end of a regular file can only come up short; not
    // reading it keeps a forged length from pulling the rest of the file into
    // memory.
    if (!input.holds(length) || input.read(data.get(), length) != static_cast<ssize_t>(length)) {
      msg("  Corrupt DMS file, short read in track %d\r\n", number);
      return 0;
    }
    const std::uint16_t data_crc = DoBlockCRC(data.get(), length);
    if (data_crc != t_Track.data_crc()) {
      msg("  Corrupt DMS file, %s(%d) data CRC is invalid.\r\n", record_kind(number), number);
      found_line(t_Track.data_crc(), data_crc);
      return 0;
    }
  }
}

// Scans the archive, open at fd, for its first description record and shows
// it. Under -a an archive without one is handed to description entry.
void scan_for_desc(Fd &fd, const char *path) {
  const auto start = static_cast<off_t>(scan_start);
  if (lseek(fd.get(), start, SEEK_SET) != start) {
    const int saved = errno;
    msg("  Failed to seek in file %s?! (Even though it tested OK.)\r\n", path);
    errno = saved;
    sys_error("");
    note_failure();
    return;
  }
  // Where the record about to be read begins: after the last whole record
  // once the walk has reached the end.
  off_t record_start = start;
  for (;;) {
    const ssize_t n = read_full(fd.get(), t_Track.bytes.data(), kTrackHeaderSize);
    if (n < 0) {
      sys_error("read: ");
      note_failure();
      return;
    }
    if (n < static_cast<ssize_t>(kTrackHeaderSize)) {
      // The archive has no description record; under -a it gets one, placed
      // after its last whole record.
      if (ask_for_desc) write_desc(fd.get(), path, record_start);
      return;
    }
    if (t_Track.id() != kTrackIdTR) {
      msg("   Corrupt DMS file!\r\n");
      note_failure();
      return;
    }
    if (t_Track.number() == kDescTrack) {
      print_desc(fd.get());
      return;
    }
    record_start = lseek(fd.get(), static_cast<off_t>(t_Track.length()), SEEK_CUR);
    if (record_start < 0) {
      sys_error("   Could not seek past track data!");
      note_failure();
      return;
    }
  }
}

}  // namespace

int check_dms(const char *path) {
  scan_start = kFirstTrackOffset;
  Fd fd = open_file(path, O_RDONLY);
  if (!fd.valid()) {
    const int saved = errno;
    err_msg("Failed to open file %s: ", path);
    errno = saved;
    sys_error("");
    return 0;
  }
  return check_records(fd.get());
}

void dms_file(const char *path) {
  if (!check_dms(path)) {
    if (test_only) std::exit(1);
    note_failure();
    return;
  }
  if (test_only) std::exit(0);
  // Under -r banner stripping takes the archive over: no scan, no display and
  // no description entry.
  if (strip_banners) {
    strip_me_first(path);
    return;
  }

  Fd fd = open_file(path, ask_for_desc ? O_RDWR : O_RDONLY);
  if (!fd.valid()) {
    sys_error("Failed to open: ");
    note_failure();
    return;
  }
  scan_for_desc(fd, path);
}

void print_desc(int fd) {
  if (t_Track.mode() != 0) return;

  const std::uint32_t length = t_Track.length();
  Buffer data = alloc_buffer(length);
  if (!data) {
    msg("   Failed to allocate %d bytes\r\n", static_cast<std::int32_t>(length));
    note_failure();
    return;
  }
  if (read_full(fd, data.get(), length) != static_cast<ssize_t>(length)) {
    msg("   Couldn't read desc?!\r\n");
    note_failure();
    return;
  }

  // Opened without O_TRUNC and cut to the text's length once it is written:
  // the same file in the end, but ext4 flushes a file truncated to zero and
  // rewritten when it is closed (a guard for programs that rewrite files in
  // place), and over many archives in one directory that flush cost each
  // process more than its whole check.
  Fd fdout = open_file("file_id.diz", O_WRONLY | O_CREAT, 0666);
  if (!fdout.valid()) {
    std::printf("Can't open output!\n");
    note_failure();
    return;
  }
  const std::size_t written = write_full(fdout.get(), data.get(), length);
  bool file_ok = written == length;
  int file_errno = errno;
  if (!cut_to(fdout.get(), written) && file_ok) {
    file_ok = false;
    file_errno = errno;
  }
  bool out_ok = std::fwrite(data.get(), 1, length, stdout) == length;
  int out_errno = errno;
  if (fdout.close() != 0 && file_ok) {
    file_ok = false;
    file_errno = errno;
  }
  if (std::fflush(stdout) != 0 && out_ok) {
    out_ok = false;
    out_errno = errno;
  }
  if (!file_ok) {
    errno = file_errno;
    sys_error("Failed to write file_id.diz");
    note_failure();
  }
  if (!out_ok) {
    errno = out_errno;
    sys_error("Failed to write to standard output");
    note_failure();
  }
}
