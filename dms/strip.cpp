#include "dms/strip.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "dms/archive.h"
#include "dms/format.h"
#include "dms/io.h"
#include "runtime/report.h"
#include "runtime/settings.h"
#include "runtime/signals.h"

namespace {

// The copy back moves the stripped archive in chunks of this size.
constexpr std::size_t kCopyChunk = 10240;

// The end of every temporary file's name; mkstemp fills in the Xs.
constexpr char kTempTail[] = "dizscan-XXXXXX";

// The stripped copy of an archive, made by mkstemp (mode 0600, created
// exclusively). It is made next to the archive, as ".NAME.dizscan-XXXXXX",
// so that it lies on the same file system and survives a crash during the
// copy back; where that fails, in the system's temporary directory ($TMPDIR
// when it is set and not empty, else /tmp). While it exists, a stop signal
// removes it before the run ends. The file is unlinked when its owner goes,
// unless keep() was called.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  ~TempFile() {
    if (!path_ || kept_) return;
    remove_on_stop(nullptr);
    unlink(path_.get());
  }

  // Creates the file for the archive at archive_path; false with errno set
  // (by the attempt in the temporary directory) when no name could be had or
  // the file could not be created.
  bool create(const char *archive_path) {
    const char *slash = std::strrchr(archive_path, '/');
    const std::size_t dir_len = slash != nullptr ? static_cast<std::size_t>(slash - archive_path) + 1 : 0;
    const char *base = archive_path + dir_len;
    if (make(archive_path, dir_len, ".", base, ".")) return true;
    const char *dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    return make(dir, std::strlen(dir), "/", "", "");
  }

  int fd() const { return fd_.get(); }
  const char *path() const { return path_.get(); }
  // The file outlives its owner: it holds the only whole copy of an archive.
  void keep() {
    remove_on_stop(nullptr);
    kept_ = true;
  }

 private:
  // mkstemp on the name made of the first dir_len bytes of dir, then
  // separator, stem, dot and kTempTail.
  bool make(const char *dir, std::size_t dir_len, const char *separator, const char *stem, const char *dot) {
    const std::size_t sep_len = std::strlen(separator), stem_len = std::strlen(stem), dot_len = std::strlen(dot);
    std::unique_ptr<char[]> name(new (std::nothrow) char[dir_len + sep_len + stem_len + dot_len + sizeof kTempTail]);
    if (!name) {
      errno = ENOMEM;
      return false;
    }
    char *end = name.get();
    for (const auto &[part, len] : {std::pair{dir, dir_len}, {separator, sep_len}, {stem, stem_len}, {dot, dot_len}}) {
      std::memcpy(end, part, len);
      end += len;
    }
    std::memcpy(end, kTempTail, sizeof kTempTail);
    const int fd = mkstemp(name.get());
    if (fd < 0) return false;
    fd_ = Fd(fd);
    path_ = std::move(name);
    remove_on_stop(path_.get());
    return true;
  }

  std::unique_ptr<char[]> path_;
  Fd fd_;
  bool kept_ = false;
};

// What the walk of the records found, and the length of the stripped archive
// it left in the temporary file.
struct Tally {
  int head_count = 0;  // banners met before any kept track
  int tail_count = 0;  // banners met after a kept track
  int zero_count = 0;  // every track-0 record
  off_t length = 0;

  bool needs_rewrite() const { return head_count > 0 || tail_count > 0 || zero_count > 1; }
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
bool put_record(int tmp, const std::uint8_t *data, std::uint32_t length) {
  return write_exact(tmp, t_Track.bytes.data(), kTrackHeaderSize) && write_exact(tmp, data, length);
}

// Walks the records of the archive (positioned at its first record) and
// writes the stripped archive behind the signature and disk header already in
// the temporary file. Returns false after printing why.
bool strip_records(int archive, int tmp, Tally &tally) {
  // 0: nothing kept yet; 1: a track-0 record is kept and no ordinary track
  // yet; 2: an ordinary track has been kept. It only moves forward.
  int phase = 0;
  tally.length = static_cast<off_t>(kFirstTrackOffset);
  for (;;) {
    const ssize_t n = read_full(archive, t_Track.bytes.data(), kTrackHeaderSize);
    if (n < 0) {
      // An error is not the end of the archive: what follows was never seen.
      sys_error("read: ");
      return false;
    }
    if (n < static_cast<ssize_t>(kTrackHeaderSize)) return true;  // the end, or a trailing fragment

    // Every record's data is read, kept or not, to reach the next header.
    const std::uint32_t length = t_Track.length();
    Buffer data = alloc_buffer(length);
    if (!data) {
      msg("Tried to allocate %d bytes\r\n", static_cast<std::int32_t>(length));
      errno = ENOMEM;
      sys_error("malloc: ");
      return false;
    }
    if (!read_exact(archive, data.get(), length)) {
      sys_error("read: ");
      return false;
    }

    const off_t record_size = static_cast<off_t>(kTrackHeaderSize) + static_cast<off_t>(length);
    const std::uint16_t number = t_Track.number();
    bool written = true;
    if (number == kTrackZero) {
      ++tally.zero_count;
      if (phase == 0) {
        written = put_record(tmp, data.get(), length);
        tally.length += record_size;
        phase = 1;
      } else if (phase == 1) {
        // A later track 0 before the first ordinary track takes the place of
        // the one kept so far, which is all that follows the disk header.
        const off_t at = static_cast<off_t>(kFirstTrackOffset);
        tally.length = at + record_size;
        written = lseek(tmp, at, SEEK_SET) == at && put_record(tmp, data.get(), length) &&
                  ftruncate(tmp, tally.length) == 0;
      }
    } else if (number <= kLastOrdinaryTrack) {
      written = put_record(tmp, data.get(), length);
      tally.length += record_size;
      phase = 2;
    }
    if (!written) {
      sys_error("write: ");
      return false;
    }
    if (number == kBannerTrack) ++(phase == 0 ? tally.head_count : tally.tail_count);
  }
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
  if (!read_exact(archive, t_Disk.bytes.data(), kDiskHeaderSize) ||
      !write_exact(tmp, t_Disk.bytes.data(), kDiskHeaderSize)) {
    sys_error("Failed to read/write: ");
    return false;
  }
  return strip_records(archive, tmp, tally);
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

}  // namespace

void strip_me_first(const char *path, int checked) {
  // Declared in this order so that a held stop signal acts only once the
  // temporary file is gone, and the handlers go last.
  const StopSignalCleanup cleanup;
  std::optional<StopSignalHold> hold;
  TempFile tmp;
  if (!tmp.create(path)) {
    sys_error("Failed to open tmp file for banner stripping: ");
    note_failure();
    return;
  }
  Fd archive = open_same_for_writing(path, checked);
  if (!archive.valid()) {
    if (errno != 0) {
      msg_sys_error("Failed to open file %s for read/write: ", path);
    } else {
      msg("Failed to open file %s for read/write: ", path);
      std::fflush(text);
      err_msg("%s\n", kNotTheCheckedFile);
    }
    note_failure();
    return;
  }

  Tally tally;
  if (!build_stripped(checked, tmp.fd(), tally)) {
    note_failure();
    return;
  }
  if (lseek(archive.get(), 0, SEEK_SET) != 0 || lseek(tmp.fd(), 0, SEEK_SET) != 0) {
    sys_error("lseek: ");
    note_failure();
    return;
  }
  if (tally.needs_rewrite()) {
    // From here the archive is overwritten: a stop waits until it is whole.
    hold.emplace();
    if (!copy_back(tmp, archive, path, tally.length)) {
      note_failure();
      return;
    }
  }
  archive.close();
  std::printf("Stripped %d head, %d tail and %d track banners\n", tally.head_count, tally.tail_count,
              tally.zero_count > 0 ? tally.zero_count - 1 : 0);
  flush_stdout();
}
