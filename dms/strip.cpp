#include "dms/strip.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include <sys/stat.h>
#include <unistd.h>

#include "checksum/crc32.h"
#include "dms/banners.h"
#include "dms/format.h"
#include "dms/records.h"
#include "dms/recovery.h"
#include "io/fd.h"
#include "io/open.h"
#include "io/temp_file.h"
#include "runtime/report.h"
#include "runtime/signals.h"

namespace {

// The copy back moves the stripped archive in chunks of this size, and the
// copy is written in pieces of up to this size, many records in one write.
constexpr std::size_t kCopyChunk = 256 * 1024;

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

// The stripped copy that the walk writes, through a buffer that takes many
// records before one write puts them into the file. A write to it or its
// flush that fails for want of room (ENOSPC, EDQUOT) beside the archive is
// not reported: the copy is made once more in the temporary directory, where
// there may be room.
class Copy {
 public:
  explicit Copy(const TempFile &file) : file_(file), buffer_(alloc_buffer(kCopyChunk)) {}

  int fd() const { return file_.fd(); }
  // False when the buffer could not be allocated.
  bool ready() const { return buffer_ != nullptr; }

  // Adds count bytes at the copy's end; false with errno set.
  bool write(const void *buf, std::size_t count) {
    if (held_ + count > kCopyChunk && !drain()) return false;
    if (count >= kCopyChunk) return put(buf, count);
    std::memcpy(buffer_.get() + held_, buf, count);
    held_ += count;
    return true;
  }

  // Adds the header in t_Track; its data follow through write(), piece by
  // piece as they are read.
  bool put_header() { return write(t_Track.bytes.data(), kTrackHeaderSize); }

  // Goes back to offset at, so that the next record takes the place of
  // everything from there on; cut_at(its end) drops what lay behind it.
  bool rewind_to(off_t at) { return drain() && lseek(fd(), at, SEEK_SET) == at; }
  bool cut_at(off_t end) { return drain() && ftruncate(fd(), end) == 0; }

  // Writes what the buffer holds; false with errno set.
  bool drain() {
    const std::size_t count = held_;
    held_ = 0;
    return count == 0 || put(buffer_.get(), count);
  }

  // Has the copy on disk; false after saying why (unless it is made again).
  bool flush(const char *path) {
    if (fsync(fd()) == 0 || ran_out()) return true;
    if (!again())
      sys_errorf("Failed to flush the stripped copy of %s to disk; the archive is left as it was", path);
    return false;
  }

  // Reports a failed step as prefix and the error, unless the copy is to be
  // made again; false.
  bool fail(const char *prefix) const {
    if (!again()) sys_error(prefix);
    return false;
  }

  // True when the copy beside the archive ran out of room.
  bool again() const { return out_of_room_ && !file_.in_temp_dir(); }

 private:
  bool put(const void *buf, std::size_t count) { return write_full(fd(), buf, count) == count || ran_out(); }

  // Notes a failure for want of room; false, errno kept.
  bool ran_out() {
    out_of_room_ = errno == ENOSPC || errno == EDQUOT;
    return false;
  }

  const TempFile &file_;
  Buffer buffer_;
  std::size_t held_ = 0;
  bool out_of_room_ = false;
};

// Reports why the walk could not have a record's data; false.
bool data_failure(const RecordReader &input) {
  // A file that ended inside the data has become shorter since its check.
  errno = input.stop() == RecordReader::Stop::kShortData ? EIO : input.error();
  sys_error("read: ");
  return false;
}

// Reads the data of the record whose header input gave last, piece by
// piece, and adds each piece to the copy when keep says so; a record that
// is dropped is read all the same, to reach the next header. Returns false
// after printing why.
bool pass_data(RecordReader &input, Copy &copy, bool keep) {
  std::span<const std::uint8_t> piece;
  do {
    if (!input.data(piece)) return data_failure(input);
    if (keep && !copy.write(piece.data(), piece.size())) return copy.fail("write: ");
  } while (input.data_left() != 0);
  return true;
}

// Walks the records of the archive and writes the stripped archive behind
// the signature and disk header already in the copy. Returns false after
// printing why.
bool strip_records(RecordReader &input, Copy &copy, Tally &tally) {
  tally.length = static_cast<off_t>(kFirstTrackOffset);
  while (input.next(t_Track)) {
    const off_t record_size = static_cast<off_t>(kTrackHeaderSize + std::uint64_t{t_Track.length()});
    const BannerTally::Action action = tally.banners.take(t_Track.number());
    bool written = true;
    switch (action) {
      case BannerTally::Action::kAppend:
        written = copy.put_header();
        tally.length += record_size;
        break;
      case BannerTally::Action::kReplace: {
        // A later track 0 before the first ordinary track takes the place of
        // the one kept so far, which is all that follows the disk header.
        const off_t at = static_cast<off_t>(kFirstTrackOffset);
        tally.length = at + record_size;
        written = copy.rewind_to(at) && copy.put_header();
        break;
      }
      case BannerTally::Action::kDrop:
        break;
    }
    if (!written) return copy.fail("write: ");
    if (!pass_data(input, copy, action != BannerTally::Action::kDrop)) return false;
    if (action == BannerTally::Action::kReplace && !copy.cut_at(tally.length)) return copy.fail("write: ");
  }
  if (input.stop() == RecordReader::Stop::kEnd) return true;  // the end, or a trailing fragment
  // An error is not the end of the archive: what follows was never seen.
  errno = input.error();
  sys_error("read: ");
  return false;
}

// Builds the stripped archive in the copy. Returns false after printing why;
// the archive has only been read.
bool build_stripped(int archive, Copy &copy, Tally &tally) {
  const off_t past_signature = static_cast<off_t>(kSignatureSize);
  if (!copy.write(kSignature.data(), kSignatureSize) || lseek(archive, past_signature, SEEK_SET) != past_signature)
    return copy.fail("write/lseek: ");
  // The disk header is copied unchanged, so its CRC stays valid.
  RecordReader input(archive, kSignatureSize);
  const ssize_t got = input.read(t_Disk.bytes.data(), kDiskHeaderSize);
  if (got != static_cast<ssize_t>(kDiskHeaderSize) || !copy.write(t_Disk.bytes.data(), kDiskHeaderSize)) {
    if (got >= 0 && got != static_cast<ssize_t>(kDiskHeaderSize)) errno = EIO;
    return copy.fail("Failed to read/write: ");
  }
  return strip_records(input, copy, tally);
}

// Adds the mark that names the archive, as recovery.h draws it, behind the
// stripped archive (tally.length bytes) in the copy beside the archive: from
// then on a run that finds the copy writes it back. The copy in the
// temporary directory, which no run looks for, gets none. The size in the
// mark is the archive's now, under the lock, not when it was opened: a run
// that waited for the lock may find it grown by another run's append. False
// with errno set.
bool seal(Copy &copy, const InputFile &archive, const Tally &tally, const TempFile &tmp) {
  if (tmp.in_temp_dir()) return true;
  struct stat now;
  if (fstat(archive.read.get(), &now) != 0) return false;
  Buffer chunk = alloc_buffer(kCopyChunk);
  if (!chunk) {
    errno = ENOMEM;
    return false;
  }
  std::uint32_t crc = 0;
  for (off_t at = 0; at < tally.length;) {
    const std::size_t want =
        tally.length - at < static_cast<off_t>(kCopyChunk) ? static_cast<std::size_t>(tally.length - at) : kCopyChunk;
    const ssize_t got = retry_on_eintr([&] { return pread(copy.fd(), chunk.get(), want, at); });
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    crc = crc32_update(crc, chunk.get(), static_cast<std::size_t>(got));
    at += got;
  }
  const Mark mark = make_mark(MarkKind::kStrip, now, static_cast<std::uint64_t>(tally.length), crc);
  return lseek(copy.fd(), tally.length, SEEK_SET) == tally.length && copy.write(mark.data(), mark.size()) &&
         copy.drain();
}

// Builds the stripped archive in tmp, marks it and has it on disk, its name
// too, so that it is safe before the archive is overwritten. When the file
// system beside the archive has no room for it, it is built once more in the
// temporary directory. Returns false after printing why; the archive has
// only been read.
bool make_copy(const InputFile &archive, TempFile &tmp, const char *path, Tally &tally) {
  for (;;) {
    Copy copy(tmp);
    tally = {};
    if (!copy.ready()) {
      errno = ENOMEM;
      sys_error("malloc: ");
      return false;
    }
    if (build_stripped(archive.read.get(), copy, tally) &&
        (copy.drain() || copy.fail("write: ")) && (seal(copy, archive, tally, tmp) || copy.fail("write: ")) &&
        copy.flush(path)) {
      if (tmp.in_temp_dir() || sync_directory(archive.dir.get())) return true;
      sys_errorf("Failed to flush the directory of %s to disk; the archive is left as it was", path);
      return false;
    }
    if (!copy.again()) return false;
    if (!tmp.move_to_temp_dir()) {
      sys_errorf("Failed to open tmp file for banner stripping in %s", tmp.tried());
      return false;
    }
  }
}

// Copies the stripped archive (length bytes) from the temporary file, on
// disk, over the archive, both positioned at offset 0, truncates the archive
// behind it and has it on disk before the archive is closed. Returns false
// after printing why; when the archive may have been touched, the temporary
// file is kept.
bool copy_back(TempFile &tmp, Fd &archive, const char *path, off_t length) {
  Buffer chunk = alloc_buffer(kCopyChunk);
  if (!chunk) {
    errno = ENOMEM;
    sys_error("malloc: ");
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
    // The temporary directory may be a memory file system, gone at the next
    // start of the machine.
    if (tmp.in_temp_dir())
      sys_errorf("Failed to rewrite %s; the stripped archive is kept in %s, which may be on a memory file system",
                 path, tmp.path());
    else
      sys_errorf("Failed to rewrite %s; the stripped archive is kept in %s, and the next run on the archive "
                 "finishes the rewrite",
                 path, tmp.path());
  }
  return ok;
}

// Prints the summary line of the banners counted; kOk once it is out.
Result print_summary(const BannerTally &banners) {
  message_sink().stripped(banners.head(), banners.tail(), banners.track());
  out_msg("Stripped %d head, %d tail and %d track banners\n", banners.head(), banners.tail(), banners.track());
  return flush_stdout() ? Result::kOk : Result::kFailed;
}

}  // namespace

Result strip_me_first(const char *path, const InputFile &archive, const BannerTally &met, LockWaits &locks) {
  // Nothing to strip: nothing is opened for writing and no copy is made, so
  // the archive and its directory stay untouched, and a user who may only
  // read the archive gets the same answer.
  if (!met.any()) return print_summary(met);
  // Declared in this order so that a held signal acts only once the
  // temporary file is gone, and the handlers go last.
  const SignalCleanup cleanup;
  std::optional<SignalHold> hold;
  TempFile tmp;
  if (!tmp.create(archive.dir.get(), archive.base, "strip", path, true)) {
    sys_errorf("Failed to open tmp file for banner stripping in %s", tmp.tried());
    return Result::kFailed;
  }
  Fd writable = open_same_for_writing(archive, locks);
  if (!writable.valid() && errno == EWOULDBLOCK) return Result::kLocked;
  if (!writable.valid()) {
    msg_sys_error("Failed to open file %s for read/write: ", path);
    return Result::kFailed;
  }

  Tally tally;
  if (!make_copy(archive, tmp, path, tally)) return Result::kFailed;
  if (lseek(writable.get(), 0, SEEK_SET) != 0 || lseek(tmp.fd(), 0, SEEK_SET) != 0) {
    sys_error("lseek: ");
    return Result::kFailed;
  }
  if (tally.banners.any()) {
    // From here the archive is overwritten: a signal waits until it is whole.
    hold.emplace();
    if (!copy_back(tmp, writable, path, tally.length)) return Result::kFailed;
  }
  writable.close();
  return print_summary(tally.banners);
}
