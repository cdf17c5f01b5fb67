#include "dms/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checksum/crc32.h"
#include "dms/format.h"
#include "io/fd.h"
#include "io/temp_file.h"
#include "runtime/report.h"
#include "runtime/signals.h"

namespace {

constexpr std::string_view kStripMagic = "dizscan strip 1";
constexpr std::string_view kAppendMagic = "dizscan append 1";
constexpr std::size_t kMagicSize = 16;
// Where the fields of a mark start.
constexpr std::size_t kMarkDev = 16, kMarkIno = 24, kMarkBefore = 32, kMarkLength = 40, kMarkChecksum = 48,
                      kMarkCovered = 52, kMarkCrc = 60;

// How much of a copy one read or write moves.
constexpr std::size_t kChunk = 256 * 1024;

void put_be64(std::uint8_t *at, std::uint64_t v) {
  put_be32(at, static_cast<std::uint32_t>(v >> 32));
  put_be32(at + 4, static_cast<std::uint32_t>(v));
}

std::uint64_t get_be64(const std::uint8_t *at) { return std::uint64_t{get_be32(at)} << 32 | get_be32(at + 4); }

// What a mark says, when it is one.
struct MarkFields {
  MarkKind kind;
  std::uint64_t dev, ino, before, length;
  std::uint32_t checksum, covered;
};

std::optional<MarkFields> read_mark(const Mark &mark) {
  if (crc32_update(0, mark.data(), kMarkCrc) != get_be32(mark.data() + kMarkCrc)) return std::nullopt;
  const auto is = [&](std::string_view magic) {
    char padded[kMagicSize] = {};
    std::memcpy(padded, magic.data(), magic.size());
    return std::memcmp(mark.data(), padded, kMagicSize) == 0;
  };
  MarkFields fields{};
  if (is(kStripMagic))
    fields.kind = MarkKind::kStrip;
  else if (is(kAppendMagic))
    fields.kind = MarkKind::kAppend;
  else
    return std::nullopt;
  fields.dev = get_be64(mark.data() + kMarkDev);
  fields.ino = get_be64(mark.data() + kMarkIno);
  fields.before = get_be64(mark.data() + kMarkBefore);
  fields.length = get_be64(mark.data() + kMarkLength);
  fields.checksum = get_be32(mark.data() + kMarkChecksum);
  fields.covered = get_be32(mark.data() + kMarkCovered);
  return fields;
}

bool names(const MarkFields &fields, const struct stat &st) {
  return fields.dev == static_cast<std::uint64_t>(st.st_dev) && fields.ino == static_cast<std::uint64_t>(st.st_ino);
}

// The names in each directory that may be files of a rewrite, read once a
// run for each directory (by device and inode).
struct Listing {
  dev_t dev;
  ino_t ino;
  std::vector<std::string> names;
};
std::vector<Listing> listings;
// The older copies reported so far in this run, as "dev:ino/name".
std::vector<std::string> reported;

// The listing of the directory open at dir; null when it cannot be read,
// which leaves nothing to recover.
const std::vector<std::string> *listing_of(int dir) {
  struct stat st;
  if (fstat(dir, &st) != 0) return nullptr;
  for (const Listing &l : listings)
    if (l.dev == st.st_dev && l.ino == st.st_ino) return &l.names;
  Fd readable = open_file_at(dir, ".", O_RDONLY | O_DIRECTORY);
  if (!readable.valid()) return nullptr;
  DIR *stream = fdopendir(readable.get());
  if (stream == nullptr) return nullptr;
  readable.release();
  Listing listing{st.st_dev, st.st_ino, {}};
  while (const dirent *entry = readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with('.') && name.find(".dizscan-") != std::string_view::npos) listing.names.emplace_back(name);
  }
  closedir(stream);
  listings.push_back(std::move(listing));
  return &listings.back().names;
}

// One file found beside the archive.
struct Found {
  std::string name;   // in the archive's directory
  std::string shown;  // as messages name it
  TempKind kind;
};

// The file at found, opened when it is one this program made: regular, one
// link, mode 0600, owned by the effective user, and the file that the name
// led to. Says why not for one of another user; invalid without a word
// when it is gone.
Fd open_trusted(int dir, const Found &found, const char *path) {
  struct stat st;
  if (fstatat(dir, found.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (st.st_uid != geteuid()) {
    err_msg("%s has an interrupted rewrite by another user: %s; it was left alone.\n", path, found.shown.c_str());
    return {};
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 07777) != 0600) {
    err_msg("%s: %s is not a file of an interrupted rewrite; it was left alone.\n", path, found.shown.c_str());
    return {};
  }
  Fd file = open_file_at(dir, found.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  struct stat opened;
  if (!file.valid() || fstat(file.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return {};
  return file;
}

bool read_at(int fd, void *buf, std::size_t count, off_t offset) {
  auto *out = static_cast<std::uint8_t *>(buf);
  while (count > 0) {
    const ssize_t got = retry_on_eintr([&] { return pread(fd, out, count, offset); });
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    out += got;
    count -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

bool write_at(int fd, const void *buf, std::size_t count, off_t offset) {
  const auto *in = static_cast<const std::uint8_t *>(buf);
  while (count > 0) {
    const ssize_t put = retry_on_eintr([&] { return pwrite(fd, in, count, offset); });
    if (put < 0) return false;
    in += put;
    count -= static_cast<std::size_t>(put);
    offset += put;
  }
  return true;
}

// The CRC-32 of length bytes of fd from offset; false after a failed read.
bool checksum_of(int fd, off_t offset, std::uint64_t length, Buffer &chunk, std::uint32_t &crc) {
  crc = 0;
  while (length > 0) {
    const std::size_t piece = length < kChunk ? static_cast<std::size_t>(length) : kChunk;
    if (!read_at(fd, chunk.get(), piece, offset)) return false;
    crc = crc32_update(crc, chunk.get(), piece);
    offset += static_cast<off_t>(piece);
    length -= piece;
  }
  return true;
}

void remove_found(int dir, const Found &found) { unlinkat(dir, found.name.c_str(), 0); }

// What became of one file of a rewrite.
enum class Outcome { kDone, kFailed };

Outcome report_failure(const char *path, const Found &found) {
  sys_errorf("Failed to finish the interrupted rewrite of %s; %s is kept", path, found.shown.c_str());
  return Outcome::kFailed;
}

// A strip copy: written back when it is whole and made for this archive
// as it is, removed otherwise.
Outcome recover_strip(int dir, const Found &found, int copy, int writable, const char *path, Buffer &chunk) {
  struct stat copy_st, archive_st;
  if (fstat(copy, &copy_st) != 0 || fstat(writable, &archive_st) != 0) return report_failure(path, found);
  Mark mark;
  std::optional<MarkFields> fields;
  const auto size = static_cast<std::uint64_t>(copy_st.st_size);
  if (size >= kMarkSize) {
    if (!read_at(copy, mark.data(), kMarkSize, static_cast<off_t>(size - kMarkSize))) return report_failure(path, found);
    fields = read_mark(mark);
  }
  const auto archive_size = static_cast<std::uint64_t>(archive_st.st_size);
  std::uint32_t crc = 0;
  bool whole = fields && fields->kind == MarkKind::kStrip && fields->length == size - kMarkSize &&
               names(*fields, archive_st) && (archive_size == fields->before || archive_size == fields->length);
  if (whole && !checksum_of(copy, 0, fields->length, chunk, crc)) return report_failure(path, found);
  whole = whole && crc == fields->checksum;
  if (!whole) {
    remove_found(dir, found);
    err_msg("%s: removed the unfinished copy of an interrupted banner strip; the archive was left as it was.\n", path);
    message_sink().recovered("strip-undone");
    return Outcome::kDone;
  }
  {
    // The archive is overwritten from here: a signal waits until it is whole.
    const SignalHold hold;
    for (std::uint64_t at = 0; at < fields->length;) {
      const std::size_t piece = fields->length - at < kChunk ? static_cast<std::size_t>(fields->length - at) : kChunk;
      if (!read_at(copy, chunk.get(), piece, static_cast<off_t>(at)) ||
          !write_at(writable, chunk.get(), piece, static_cast<off_t>(at)))
        return report_failure(path, found);
      at += piece;
    }
    if (ftruncate(writable, static_cast<off_t>(fields->length)) != 0 || fsync(writable) != 0)
      return report_failure(path, found);
    remove_found(dir, found);
  }
  err_msg("%s: finished an interrupted banner strip.\n", path);
  message_sink().recovered("strip-finished");
  return Outcome::kDone;
}

// The journal of an append that never touched the archive goes.
Outcome appended_nothing(int dir, const Found &found, const char *path) {
  remove_found(dir, found);
  err_msg("%s: an interrupted entry had appended nothing.\n", path);
  message_sink().recovered("append-undone");
  return Outcome::kDone;
}

// An append journal: the archive put back as it was before the append
// (cut back to its former size, the fragment that the record went over
// written back), unless the whole record is there and verifies.
Outcome recover_append(int dir, const Found &found, int journal, int writable, const char *path, Buffer &chunk) {
  struct stat journal_st, archive_st;
  if (fstat(journal, &journal_st) != 0 || fstat(writable, &archive_st) != 0) return report_failure(path, found);
  Mark mark;
  std::optional<MarkFields> fields;
  // The fragment is shorter than a record header.
  std::uint8_t fragment[kTrackHeaderSize];
  std::size_t fragment_size = 0;
  const auto journal_size = static_cast<std::uint64_t>(journal_st.st_size);
  if (journal_size >= kMarkSize && journal_size - kMarkSize < kTrackHeaderSize) {
    fragment_size = static_cast<std::size_t>(journal_size - kMarkSize);
    if (!read_at(journal, mark.data(), kMarkSize, 0) ||
        !read_at(journal, fragment, fragment_size, static_cast<off_t>(kMarkSize)))
      return report_failure(path, found);
    fields = read_mark(mark);
  }
  // Cut short before it was synced: nothing was written after it.
  if (!fields || fields->kind != MarkKind::kAppend || crc32_update(0, fragment, fragment_size) != fields->covered)
    return appended_nothing(dir, found, path);
  const auto size = static_cast<std::uint64_t>(archive_st.st_size);
  const std::uint64_t at = fields->before - fragment_size;
  if (!names(*fields, archive_st) || fields->before < fragment_size || size < fields->before ||
      size > at + fields->length) {
    remove_found(dir, found);
    err_msg("%s: removed the journal of an interrupted entry, which does not match the archive; the archive was "
            "left as it is.\n",
            path);
    return Outcome::kDone;
  }
  if (size == fields->before) {
    std::uint8_t now[kTrackHeaderSize];
    if (!read_at(writable, now, fragment_size, static_cast<off_t>(at))) return report_failure(path, found);
    if (std::memcmp(now, fragment, fragment_size) == 0) return appended_nothing(dir, found, path);
  }
  std::uint32_t crc = 0;
  const bool whole = size == at + fields->length;
  if (whole && !checksum_of(writable, static_cast<off_t>(at), fields->length, chunk, crc))
    return report_failure(path, found);
  if (whole && crc == fields->checksum) {
    remove_found(dir, found);
    err_msg("%s: kept the description record of an interrupted entry.\n", path);
    message_sink().recovered("append-kept");
    return Outcome::kDone;
  }
  {
    const SignalHold hold;
    if (ftruncate(writable, static_cast<off_t>(fields->before)) != 0 ||
        !write_at(writable, fragment, fragment_size, static_cast<off_t>(at)) || fsync(writable) != 0)
      return report_failure(path, found);
    remove_found(dir, found);
  }
  err_msg("%s: cut off the unfinished description record of an interrupted entry.\n", path);
  message_sink().recovered("append-undone");
  return Outcome::kDone;
}

}  // namespace

Mark make_mark(MarkKind kind, const struct stat &archive, std::uint64_t length, std::uint32_t checksum,
               std::uint32_t covered) {
  Mark mark{};
  const std::string_view magic = kind == MarkKind::kStrip ? kStripMagic : kAppendMagic;
  std::memcpy(mark.data(), magic.data(), magic.size());
  put_be64(mark.data() + kMarkDev, static_cast<std::uint64_t>(archive.st_dev));
  put_be64(mark.data() + kMarkIno, static_cast<std::uint64_t>(archive.st_ino));
  put_be64(mark.data() + kMarkBefore, static_cast<std::uint64_t>(archive.st_size));
  put_be64(mark.data() + kMarkLength, length);
  put_be32(mark.data() + kMarkChecksum, checksum);
  put_be32(mark.data() + kMarkCovered, covered);
  put_be32(mark.data() + kMarkCrc, crc32_update(0, mark.data(), kMarkCrc));
  return mark;
}

bool sync_directory(int dir) {
  const Fd readable = open_file_at(dir, ".", O_RDONLY | O_DIRECTORY);
  return readable.valid() && fsync(readable.get()) == 0;
}

Result recover_rewrites(const InputFile &archive, const char *path, LockWaits &locks) {
  std::vector<Found> ours;
  try {
    const std::vector<std::string> *names_beside = listing_of(archive.dir.get());
    if (names_beside == nullptr) return Result::kOk;
    const char *slash = std::strrchr(path, '/');
    const std::string shown_dir(path, slash != nullptr ? static_cast<std::size_t>(slash - path) + 1 : 0);
    for (const std::string &name : *names_beside) {
      const TempKind kind = temp_kind_of(name, archive.base);
      if (kind == TempKind::kNone) continue;
      Found found{name, shown_dir + name, kind};
      if (kind != TempKind::kOlder) {
        ours.push_back(std::move(found));
        continue;
      }
      const std::string key =
          std::to_string(archive.st.st_dev) + ":" + std::to_string(archive.st.st_ino) + "/" + name;
      if (std::find(reported.begin(), reported.end(), key) != reported.end()) continue;
      reported.push_back(key);
      struct stat st;
      if (fstatat(archive.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        err_msg("A copy left by an interrupted rewrite of an older dizscan is beside %s: %s\n", path,
                found.shown.c_str());
    }
  } catch (const std::bad_alloc &) {
    error_reportf(ENOMEM, "Cannot look for interrupted rewrites of %s", path);
    return Result::kFailed;
  }
  // Only what is still there once no rewrite can be running: a run that
  // rewrites holds the exclusive lock for as long as its files exist.
  bool any = false;
  for (const Found &found : ours) {
    struct stat st;
    any = any || fstatat(archive.dir.get(), found.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  if (!any) return Result::kOk;
  if (const int error = locks.take(archive.read.get(), LOCK_EX); error != 0) {
    if (error == EWOULDBLOCK) return Result::kLocked;
    errno = error;
    sys_errorf("Cannot lock %s; its interrupted rewrite is left as it is", path);
    return Result::kOk;
  }
  Result result = Result::kOk;
  // The archive is opened for writing only once there is a file to play:
  // a user who may only read it, and finds another user's file beside it,
  // goes on with the archive as it is.
  Fd writable;
  Buffer chunk;
  for (const Found &found : ours) {
    const Fd file = open_trusted(archive.dir.get(), found, path);
    if (!file.valid()) continue;
    if (!writable.valid()) {
      writable = open_same_for_writing(archive, locks);
      if (!writable.valid() && errno == EWOULDBLOCK) {
        unlock_file(archive.read.get());
        return Result::kLocked;
      }
      chunk = alloc_buffer(kChunk);
      if (!writable.valid() || !chunk) {
        if (!chunk) errno = ENOMEM;
        sys_errorf("Cannot finish the interrupted rewrite of %s", path);
        result = Result::kFailed;
        break;
      }
    }
    const Outcome outcome = found.kind == TempKind::kStrip
                                ? recover_strip(archive.dir.get(), found, file.get(), writable.get(), path, chunk)
                                : recover_append(archive.dir.get(), found, file.get(), writable.get(), path, chunk);
    if (outcome == Outcome::kFailed) {
      result = Result::kFailed;
      break;
    }
  }
  // The report gives the file as it is judged, after what was finished or
  // undone here, not as it was found.
  if (struct stat now; fstat(archive.read.get(), &now) == 0) message_sink().opened(now);
  unlock_file(archive.read.get());
  return result;
}
