#include "dms/entry.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/file.h>
#include <unistd.h>

#include "checksum/crc16.h"
#include "checksum/crc32.h"
#include "dms/records.h"
#include "dms/recovery.h"
#include "io/fd.h"
#include "io/lock.h"
#include "io/open.h"
#include "runtime/io_report.h"
#include "runtime/report.h"
#include "runtime/signals.h"

namespace {

// One read of standard input takes at most this many characters; the rest of
// a longer input line comes with the next read.
constexpr std::size_t kReadSize = 254;

// Fills t_Track with the header of a description record holding desc.
void build_desc_header(std::string_view desc) {
  const auto *data = reinterpret_cast<const std::uint8_t *>(desc.data());
  const auto length = static_cast<std::uint32_t>(desc.size());
  std::uint8_t *header = t_Track.bytes.data();
  put_be16(header + kTrackId, kTrackIdTR);
  put_be16(header + kTrackNumber, kDescTrack);
  put_be32(header + kTrackLength, length);
  put_be16(header + kTrackLengthA, static_cast<std::uint16_t>(length));
  put_be16(header + kTrackLengthB, static_cast<std::uint16_t>(length));
  put_be16(header + kTrackMode, 0);
  // Other DMS readers check this sum after unpacking and reject the record
  // when it does not match.
  put_be16(header + kTrackSpare, data_sum(data, length));
  put_be16(header + kTrackDataCrc, DoBlockCRC(data, length));
  put_be16(header + kTrackHeaderCrc, DoBlockCRC(header, kTrackCrcCovered));
}

// Puts the archive back as it was before an append, unless the append is
// committed: cuts it back to its former size, writes back the trailing
// fragment that the new record went over and has it on disk. The journal
// goes once the archive is whole on disk, and stays when it could not be put
// back, for the next run.
class Rollback {
 public:
  Rollback(int fd, off_t size, AppendJournal *journal) : fd_(fd), size_(size), journal_(journal) {}
  Rollback(const Rollback &) = delete;
  Rollback &operator=(const Rollback &) = delete;
  ~Rollback() {
    if (committed_ || restore()) {
      if (journal_ != nullptr) journal_->finish();
      return;
    }
    sys_error("Failed to restore the archive");
    if (journal_ != nullptr) journal_->keep();
  }

  // Keeps the bytes from offset to the former end, fewer than a track
  // header, for the restore. Returns false after reporting a failed read.
  bool keep_fragment(off_t offset) {
    const auto count = static_cast<std::size_t>(size_ - offset);
    if (lseek(fd_, offset, SEEK_SET) != offset) {
      sys_error("Failed to seek to the end of the file: ");
      return false;
    }
    const ssize_t got = read_full(fd_, fragment_.data(), count);
    if (got != static_cast<ssize_t>(count)) {
      if (got >= 0) errno = EIO;  // the file has become shorter meanwhile
      sys_error("read: ");
      return false;
    }
    fragment_at_ = offset;
    fragment_size_ = count;
    return true;
  }

  void commit() { committed_ = true; }

  // The bytes that the record goes over.
  std::string_view fragment() const {
    return std::string_view(reinterpret_cast<const char *>(fragment_.data()), fragment_size_);
  }

 private:
  bool restore() const {
    if (ftruncate(fd_, size_) != 0) return false;
    if (fragment_size_ > 0 && (lseek(fd_, fragment_at_, SEEK_SET) != fragment_at_ ||
                               write_full(fd_, fragment_.data(), fragment_size_) != fragment_size_))
      return false;
    return fsync(fd_) == 0;
  }

  int fd_;
  off_t size_;
  AppendJournal *journal_;
  off_t fragment_at_ = 0;
  std::array<std::uint8_t, kTrackHeaderSize - 1> fragment_;
  std::size_t fragment_size_ = 0;
  bool committed_ = false;
};

}  // namespace

// Description entry runs alongside other runs on the same archive, and must
// never append twice or to a file other than the one checked:
//   1. the check runs under a shared lock on the archive's reading
//      descriptor and finds no description record (the driver); where the
//      file system takes no locks, nothing is asked;
//   2. the archive is opened a second time, read-write, through the O_PATH
//      descriptor it was found by, so it is the checked file
//      (open_for_entry);
//   3. the shared lock is let go: nobody waits while a person types;
//   4. the dialogue collects the text;
//   5. an exclusive lock is taken on the reading descriptor, waited for
//      within the bound when another process holds one (otherwise the text
//      goes to standard error, so that it is not lost); the archive under
//      its name must still be the checked file, of the same size, and a scan
//      from its first record must still find no description and the same
//      end of the records (ready_to_append); otherwise nothing is appended;
//   6. with every signal held that can be, the record is written in one
//      write and
//      flushed, or the archive is put back as it was (dizpack).

ScanResult scan_for_desc(int fd, const char *path, std::uint64_t from) {
  const auto start = static_cast<off_t>(from);
  if (lseek(fd, start, SEEK_SET) != start) {
    msg_sys_error("  Failed to seek in file %s?! (Even though it tested OK.)\r\n", path);
    return {};
  }
  RecordReader input(fd, from);
  TrackHeader header;
  while (input.next(header)) {
    if (header.id() != kTrackIdTR) {
      msg("   Corrupt DMS file!\r\n");
      return {};
    }
    const auto record_start = static_cast<off_t>(input.record_offset());
    if (header.number() == kDescTrack) return {ScanEnd::kDescription, record_start};
    if (!input.skip()) {
      errno = input.error();
      sys_error("   Could not seek past track data!");
      return {};
    }
  }
  if (input.stop() == RecordReader::Stop::kReadError) {
    errno = input.error();
    sys_error("read: ");
    return {};
  }
  return {ScanEnd::kNone, static_cast<off_t>(input.record_offset())};
}

Result open_for_entry(const InputFile &archive, EntryTarget &target, LockWaits &locks) {
  target.file = &archive;
  target.writable = open_same_for_writing(archive, locks);
  if (!target.writable.valid() && errno == EWOULDBLOCK) return Result::kLocked;
  if (!target.writable.valid() || fstat(archive.read.get(), &target.checked) != 0) {
    sys_error("Failed to open: ");
    return Result::kFailed;
  }
  return Result::kOk;
}

namespace {

// Writes the text typed to standard error when it cannot be appended for
// want of the lock, so that it can be entered again from there.
void give_back_text(std::string_view text) {
  if (text.empty()) return;
  // The text goes out as it was typed, so it is given with a precision
  // (see runtime/report.h).
  if (text.back() == '\n')
    err_msg("The description entered was not appended:\n%.*s", static_cast<int>(text.size()), text.data());
  else
    err_msg("The description entered was not appended:\n%.*s\n", static_cast<int>(text.size()), text.data());
}

// Step 5: once the description has been typed, takes the exclusive lock on
// the archive's reading descriptor and makes sure that the archive under its
// name is still the file that was checked, of the same size and still
// without a description record. False after saying why nothing is
// appended.
bool ready_to_append(int archive, const char *path, const struct stat &checked, off_t records_end, LockWaits &locks,
                     std::string_view text) {
  if (const int error = locks.take(archive, LOCK_EX); error != 0) {
    if (error != EWOULDBLOCK) {
      errno = error;
      sys_errorf("Cannot lock %s; nothing was appended", path);
    }
    give_back_text(text);
    return false;
  }
  struct stat now, named;
  const bool same = fstat(archive, &now) == 0 && stat(path, &named) == 0 && same_inode(now, checked) &&
                    same_inode(named, checked) && now.st_size == checked.st_size;
  if (same) {
    const ScanResult scan = scan_for_desc(archive, path, kFirstTrackOffset);
    if (scan.end == ScanEnd::kNone && scan.records_end == records_end) return true;
    if (scan.end == ScanEnd::kFailed) return false;
  }
  err_msg("%s changed while the description was entered; nothing was appended.\r\n", path);
  return false;
}

}  // namespace

Result enter_description(int archive, const char *path, EntryTarget &target, LockWaits &locks,
                         std::uint64_t records_end) {
  const auto end = static_cast<off_t>(records_end);
  unlock_file(archive);
  AppendJournal journal(*target.file, target.checked, path);
  return write_desc(
      target.writable.get(), path, end,
      [&](std::string_view text) { return ready_to_append(archive, path, target.checked, end, locks, text); },
      &journal);
}

Result write_desc(int fd, const char *path, off_t records_end,
                  const std::function<bool(std::string_view text)> &ready, AppendJournal *journal) {
  out_msg("Please enter file_id.diz description for file '%s'...\n", path);
  std::printf("Finish with a blank line, you can enter up to 15 lines\n\n");
  std::printf("[00][---------+---------+---------+---------+----]\n");

  std::array<char, kDescMaxSize> desc;
  std::size_t size = 0;
  int lines = 0;
  while (lines < static_cast<int>(kDescLines)) {
    std::printf("[%02d]:", lines + 1);
    std::fflush(stdout);
    char line[kReadSize + 1];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
      if (std::ferror(stdin)) {
        // Lines lost to a failing input are not packed as a shorter text.
        sys_error("Failed to read standard input");
        return Result::kFailed;
      }
      break;
    }
    // A NUL byte ends the line: only the bytes before it count, and the rest
    // of this read is dropped, its newline included.
    std::size_t length = std::strlen(line);
    if (length == 0 || line[0] == '\n') break;
    const std::size_t newline = line[length - 1] == '\n' ? 1 : 0;
    if (length - newline >= kDescWidth) {
      length = kDescWidth;
      line[length++] = '\n';
    }
    std::memcpy(desc.data() + size, line, length);
    size += length;
    ++lines;
  }
  std::printf("\n[%02d] lines entered, packing desc...", lines);
  // The count line comes out before any failure report on standard error.
  std::fflush(stdout);
  const std::string_view text(desc.data(), size);
  if (!ready(text)) return Result::kFailed;
  // Whatever comes now, the archive is whole before the run ends: with the
  // record or as it was.
  const SignalHold hold;
  if (dizpack(fd, text, records_end, journal) != 0) return Result::kFailed;
  std::printf("done.\r\n");
  return flush_stdout() ? Result::kOk : Result::kFailed;
}

bool AppendJournal::begin(off_t at, std::string_view fragment, std::string_view record) {
  if (!file_.create(archive_.dir.get(), archive_.base, "append", path_, false)) {
    sys_errorf("Cannot make the journal of the append beside %s; nothing was appended", path_);
    return false;
  }
  struct stat before = checked_;
  before.st_size = static_cast<off_t>(at + static_cast<off_t>(fragment.size()));
  std::string bytes;
  const Mark mark = make_mark(MarkKind::kAppend, before, record.size(), crc32_update(0, record.data(), record.size()),
                              crc32_update(0, fragment.data(), fragment.size()));
  bytes.assign(reinterpret_cast<const char *>(mark.data()), mark.size());
  bytes += fragment;
  if (write_full(file_.fd(), bytes.data(), bytes.size()) != bytes.size() || fsync(file_.fd()) != 0 ||
      !sync_directory(archive_.dir.get())) {
    sys_errorf("Cannot write the journal of the append beside %s; nothing was appended", path_);
    return false;
  }
  return true;
}

int dizpack(int fd, std::string_view desc, off_t records_end, AppendJournal *journal) {
  build_desc_header(desc);

  const off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0) {
    sys_error("Failed to seek to the end of the file: ");
    return 1;
  }
  // The record goes where the last whole record ends. A trailing fragment
  // there is shorter than the record's header, so the record covers all of
  // it and the archive verifies afterwards. Should the file have changed
  // since the scan, the record goes at its end.
  off_t at = records_end;
  if (at > size || size - at >= static_cast<off_t>(kTrackHeaderSize)) at = size;

  Rollback rollback(fd, size, journal);
  if (at < size) {
    if (!rollback.keep_fragment(at)) return 1;
    if (lseek(fd, at, SEEK_SET) != at) {
      sys_error("Failed to seek to the end of the file: ");
      return 1;
    }
  }
  const std::size_t record_size = kTrackHeaderSize + desc.size();
  Buffer record = alloc_buffer(record_size);
  if (!record) {
    errno = ENOMEM;
    sys_error("malloc: ");
    return 1;
  }
  std::memcpy(record.get(), t_Track.bytes.data(), kTrackHeaderSize);
  if (!desc.empty()) std::memcpy(record.get() + kTrackHeaderSize, desc.data(), desc.size());
  if (journal != nullptr &&
      !journal->begin(at, rollback.fragment(), std::string_view(reinterpret_cast<const char *>(record.get()), record_size)))
    return 1;
  const std::size_t written = write_full(fd, record.get(), record_size);
  if (written < kTrackHeaderSize) {
    err_msg("Couldn't write header part?!?\r\n");
    return 1;
  }
  if (written < record_size) {
    err_msg("Couldn't write data part?!?\r\n");
    return 1;
  }
  // "done." promises the record is on disk.
  if (fsync(fd) != 0) {
    sys_error("Failed to flush the archive to disk");
    return 1;
  }
  rollback.commit();
  return 0;
}
