// Description entry (-a): the dialogue that asks for a FILE_ID.DIZ text, and
// the writer that adds it to the archive as a description record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#include "dms/format.h"
#include "io/fd.h"
#include "io/open.h"
#include "io/temp_file.h"
#include "runtime/io_report.h"
#include "runtime/result.h"

// The text a dialogue can collect: 15 lines of 44 characters, each with its
// newline.
constexpr std::size_t kDescLines = 15;
constexpr std::size_t kDescWidth = 44;
constexpr std::size_t kDescMaxSize = kDescLines * (kDescWidth + 1);  // 675

// The archive as description entry writes it: a read-write descriptor of its
// own, opened through the checked file's O_PATH descriptor, and that file as
// it was checked.
struct EntryTarget {
  Fd writable;
  struct stat checked {};
  const InputFile *file = nullptr;  // the archive as its name led to it
};

// The journal of one append, beside the archive (dms/recovery.h): written
// and synced before the record is, and removed when it goes, once the
// record is on disk or the archive is back as it was.
class AppendJournal {
 public:
  AppendJournal(const InputFile &archive, const struct stat &checked, const char *path)
      : archive_(archive), checked_(checked), path_(path) {}

  // Writes the journal of record, which goes at offset at of the archive
  // over fragment, the bytes from there to its end, and has it on disk with
  // its name. False after saying why.
  bool begin(off_t at, std::string_view fragment, std::string_view record);
  // Removes the journal: the record is on disk, or the archive is back as
  // it was.
  void finish() { file_.discard(); }
  // Leaves the journal beside the archive, which could not be put back, so
  // that the next run puts it back.
  void keep() { file_.keep(); }

 private:
  const InputFile &archive_;
  const struct stat &checked_;  // the archive as it was checked
  const char *path_;
  TempFile file_;
};

// Opens the archive read-write for description entry: the file checked
// (and locked) through archive.read, as it is after its check, waiting for
// a lease through locks. kOk; kLocked when a lease was given up (after
// LockWaits' message); kFailed after reporting "Failed to open: : REASON".
Result open_for_entry(const InputFile &archive, EntryTarget &target, LockWaits &locks);

// Asks for a description and appends it to the archive open at archive,
// which verified without one; its last whole record ends at records_end.
// The shared lock of the check is let go while the text is typed, and the
// exclusive one for the append is taken through locks. kOk once the record
// is on disk; a failure otherwise, after saying why. When the lock for the
// append cannot be had, the text typed is written to standard error after
// the report, so that it can be entered again.
Result enter_description(int archive, const char *path, EntryTarget &target, LockWaits &locks,
                         std::uint64_t records_end);

// Asks on standard output (never on text) for up to 15 lines for the archive
// at path, read from standard input, and has dizpack write them as the
// archive's description record at records_end, the offset where its last
// whole record ends. fd is the archive, open read-write. Once the text is
// in, ready is asked, with the text, whether the append may go ahead; false
// (it has said why) ends the dialogue with nothing appended. Every signal
// that can be held is held from then until the record is on disk or the
// archive is put back. Prints "done.\r\n" once the record is on disk: kOk. A failure, of
// the append or of reading standard input, is reported and gives kFailed.
// With journal, the record is journalled before it is written.
Result write_desc(int fd, const char *path, off_t records_end,
                  const std::function<bool(std::string_view text)> &ready, AppendJournal *journal = nullptr);

// Writes desc as a description record (number 80, stored plainly) at
// records_end, over any trailing fragment shorter than a track header that
// lies there, builds its header in t_Track, and flushes the archive to disk.
// Header and text go out in one write, so that no stop between two writes
// can leave a header without its text.
// Returns 0 when the record is on disk; 1 on failure, after printing why and
// putting the archive back byte for byte as it was, on disk.
// With journal, the record is journalled before it is written, and the
// journal stays when the archive cannot be put back, for the next run.
int dizpack(int fd, std::string_view desc, off_t records_end, AppendJournal *journal = nullptr);

// How a scan for the description record ended.
enum class ScanEnd {
  kDescription,  // records_end is where its header starts
  kNone,         // no description record: records_end is where the last whole record ends
  kFailed,       // reported already
};

struct ScanResult {
  ScanEnd end = ScanEnd::kFailed;
  off_t records_end = 0;
};

// Walks the records of the archive open at fd from offset from (a record's
// header) by their headers alone, passing over each record's data, up to
// the first record numbered 80 or the end. A record that is not marked "TR"
// is reported as corruption: the file may have changed since it was
// checked, as an upload still being written does. path names the archive in
// reports.
ScanResult scan_for_desc(int fd, const char *path, std::uint64_t from);
