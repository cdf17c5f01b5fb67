#include "dms/strip.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>

#include <unistd.h>

#include "dms/banners.h"
#include "dms/format.h"
#include "dms/records.h"
#include "io/fd.h"
#include "io/open.h"
#include "io/temp_file.h"
#include "runtime/report.h"
#include "runtime/signals.h"

namespace {

// The copy back moves the stripped archive in chunks of this size.
constexpr std::size_t kCopyChunk = 10240;

// What the walk of the records found, and the length of the stripped archive
// it left in the temporary file.
struct Tally {
  BannerTally banners;
  off_t length = 0;
};

// Reads exactly count bytes. A read error keeps its errno; the end of the
// file before count bytes counts as an input/output error.
bool read_exact(int fd, void *buf, std::size_t count) {
  const ssize_t got = read_full(fd, buf, count);
  if (got == static_cast<ssize_t>(count)) return true;
  if (got >= 0) errno = EIO;
  return false;
}

bool write_exact(int fd, const void *buf, std::size_t count) { return write_full(fd, buf, count) == count; }

// Writes the header in t_Track and its data at the temporary file's position.
bool put_record(int tmp, std::span<const std::uint8_t> data) {
  return write_exact(tmp, t_Track.bytes.data(), kTrackHeaderSize) && write_exact(tmp, data.data(), data.size());
}

// Reports why the walk could not have a record's data; false.
bool data_failure(const RecordReader &input) {
  switch (input.stop()) {
    case RecordReader::Stop::kNoMemory:
      msg("Tried to allocate %d bytes\r\n", static_cast<std::int32_t>(t_Track.length()));
      errno = ENOMEM;
      sys_error("malloc: ");
      return false;
    case RecordReader::Stop::kShortData:
      errno = EIO;  // the file has become shorter since its check
      break;
    default:
      errno = input.error();
      break;
  }
  sys_error("read: ");
  return false;
}

// Walks the records of the archive and writes the stripped archive behind
// the signature and disk header already in the temporary file. Returns false
// after printing why.
bool strip_records(RecordReader &input, int tmp, Tally &tally) {
  tally.length = static_cast<off_t>(kFirstTrackOffset);
  while (input.next(t_Track)) {
    // Every record's data is read, kept or not, to reach the next header.
    std::span<const std::uint8_t> data;
    if (!input.data(data)) return data_failure(input);

    const off_t record_size = static_cast<off_t>(kTrackHeaderSize + data.size());
    bool written = true;
    switch (tally.banners.take(t_Track.number())) {
      case BannerTally::Action::kAppend:
        written = put_record(tmp, data);
        tally.length += record_size;
        break;
      case BannerTally::Action::kReplace: {
        // A later track 0 before the first ordinary track takes the place of
        // the one kept so far, which is all that follows the disk header.
        const off_t at = static_cast<off_t>(kFirstTrackOffset);
        tally.length = at + record_size;
        written = lseek(tmp, at, SEEK_SET) == at && put_record(tmp, data) && ftruncate(tmp, tally.length) == 0;
        break;
      }
      case BannerTally::Action::kDrop:
        break;
    }
    if (!written) {
      sys_error("write: ");
      return false;
    }
  }
  if (input.stop() == RecordReader::Stop::kEnd) return true;  // the end, or a trailing fragment
  // An error is not the end of the archive: what follows was never seen.
  errno = input.error();
  sys_error("read: ");
  return false;
}

// Builds the stripped archive in the temporary file. Returns false after
// printing why; the archive has only been read.
bool build_stripped(int archive, int tmp, Tally &tally) {
  const off_t past_signature = static_cast<off_t>(kSignatureSize);
  if (!write_exact(tmp, kSignature.data(), kSignatureSize) ||
      lseek(archive, past_signature, SEEK_SET) != past_signature) {
    sys_error("write/lseek: ");
    return false;
  }
  // The disk header is copied unchanged, so its CRC stays valid.
  RecordReader input(archive, kSignatureSize);
  const ssize_t got = input.read(t_Disk.bytes.data(), kDiskHeaderSize);
  if (got != static_cast<ssize_t>(kDiskHeaderSize) || !write_exact(tmp, t_Disk.bytes.data(), kDiskHeaderSize)) {
    if (got >= 0 && got != static_cast<ssize_t>(kDiskHeaderSize)) errno = EIO;
    sys_error("Failed to read/write: ");
    return false;
  }
  return strip_records(input, tmp, tally);
}

// Copies the stripped archive (length bytes) from the temporary file over the
// archive, both positioned at offset 0, truncates the archive behind it and
// has it on disk before the archive is closed. Returns false after printing
// why; when the archive may have been touched, the temporary file is kept.
bool copy_back(TempFile &tmp, Fd &archive, const char *path, off_t length) {
  Buffer chunk = alloc_buffer(kCopyChunk);
  if (!chunk) {
    errno = ENOMEM;
    sys_error("malloc: ");
    return false;
  }
  // The stripped copy must be safe on disk before the archive is overwritten.
  if (fsync(tmp.fd()) != 0) {
    sys_errorf("Failed to flush the stripped copy of %s to disk; the archive is left as it was", path);
    return false;
  }

  bool ok = true;
  for (off_t left = length; ok && left > 0;) {
    const std::size_t want = left < static_cast<off_t>(kCopyChunk) ? static_cast<std::size_t>(left) : kCopyChunk;
    ok = read_exact(tmp.fd(), chunk.get(), want) && write_exact(archive.get(), chunk.get(), want);
    left -= static_cast<off_t>(want);
  }
  ok = ok && ftruncate(archive.get(), length) == 0 && fsync(archive.get()) == 0 && archive.close() == 0;
  if (!ok) {
    tmp.keep();
    sys_errorf("Failed to rewrite %s; the stripped archive is kept in %s", path, tmp.path());
  }
  return ok;
}

// Prints the summary line of the banners counted; kOk once it is out.
Result print_summary(const BannerTally &banners) {
  out_msg("Stripped %d head, %d tail and %d track banners\n", banners.head(), banners.tail(), banners.track());
  return flush_stdout() ? Result::kOk : Result::kFailed;
}

}  // namespace

Result strip_me_first(const char *path, int checked, const BannerTally &met) {
  // Nothing to strip: nothing is opened for writing and no copy is made, so
  // the archive and its directory stay untouched, and a user who may only
  // read the archive gets the same answer.
  if (!met.any()) return print_summary(met);
  // Declared in this order so that a held signal acts only once the
  // temporary file is gone, and the handlers go last.
  const SignalCleanup cleanup;
  std::optional<SignalHold> hold;
  TempFile tmp;
  if (!tmp.create(path)) {
    sys_error("Failed to open tmp file for banner stripping: ");
    return Result::kFailed;
  }
  Fd archive = open_same_for_writing(path, checked);
  if (!archive.valid()) {
    if (errno != 0) {
      msg_sys_error("Failed to open file %s for read/write: ", path);
    } else {
      msg("Failed to open file %s for read/write: ", path);
      flush_text();
      err_msg("%s\n", kNotTheCheckedFile);
    }
    return Result::kFailed;
  }

  Tally tally;
  if (!build_stripped(checked, tmp.fd(), tally)) return Result::kFailed;
  if (lseek(archive.get(), 0, SEEK_SET) != 0 || lseek(tmp.fd(), 0, SEEK_SET) != 0) {
    sys_error("lseek: ");
    return Result::kFailed;
  }
  if (tally.banners.any()) {
    // From here the archive is overwritten: a signal waits until it is whole.
    hold.emplace();
    if (!copy_back(tmp, archive, path, tally.length)) return Result::kFailed;
  }
  archive.close();
  return print_summary(tally.banners);
}
