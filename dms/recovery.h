// Rewrites that survive a kill or a power cut.
//
// -r and -a change an archive in place. Each leaves a file beside the
// archive, in the directory its name led to, for as long as the archive
// may be half changed, and removes it once the archive is whole again. The
// next run on the archive, in any mode, finds such a file before it checks
// the archive and finishes or undoes the rewrite it stands for.
//
// Banner stripping (-r), with the files written, synced, renamed or removed
// at each step, and what a kill or a power cut at that step leaves:
//
//   step                                            a kill or power cut leaves
//   1. create .NAME.dizscan-strip-XXXXXX (0600,     a copy without its mark, or
//      O_EXCL, through the directory's descriptor),  none: the archive is as it
//      write the stripped archive into it            was; the copy is removed
//   2. append the mark (below), fsync the copy,     a copy whose mark or
//      fsync the directory                           checksum fails (power cut):
//                                                    removed, archive as it was
//   3. write the copy over the archive, truncate    a marked copy: written back
//      it to the copy's length, fsync the archive    again, the strip finished
//   4. unlink the copy                              the archive stripped; a
//                                                    copy left is written back
//                                                    once more, to the same bytes
//
// Description entry (-a), under the archive's exclusive lock:
//
//   1. create .NAME.dizscan-append-XXXXXX, write    a journal without its mark:
//      its mark, fsync it and the directory          removed, archive as it was
//   2. write the record at the archive's end in     a journal: the archive cut
//      one write, fsync the archive                  back to its former size, or
//                                                    kept when the whole record
//                                                    is there and verifies
//   3. unlink the journal                           the record appended
//
// The mark is 64 bytes, every number big-endian: a magic text of 16 bytes
// ("dizscan strip 1" or "dizscan append 1", zero-filled), the archive's
// device and inode, its size before the rewrite, the length of what the
// rewrite writes (the stripped archive; the record), the CRC-32 of those
// bytes, the CRC-32 of the bytes at the archive's end that the record goes
// over (a trailing fragment shorter than a record header; 0 without one),
// 4 bytes of zero and the CRC-32 of the 60 bytes before it. A strip copy
// holds the stripped archive followed by its mark; a journal holds its mark
// and then that fragment, so that a roll back puts it back.
//
// Only files this program made are trusted: regular, not a link, one link,
// mode 0600, owned by the user running dizscan, found through the
// directory's descriptor, and naming the archive's device and inode. A file
// of such a name that another user owns is reported and left alone, and so
// are the copies of earlier versions (.NAME.dizscan-XXXXXX, without a mark).
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>

#include <sys/stat.h>

#include "io/open.h"
#include "runtime/io_report.h"
#include "runtime/result.h"

inline constexpr std::size_t kMarkSize = 64;
using Mark = std::array<std::uint8_t, kMarkSize>;

enum class MarkKind { kStrip, kAppend };

// The mark of a rewrite of archive that writes length bytes whose CRC-32
// is checksum, over bytes whose CRC-32 is covered.
Mark make_mark(MarkKind kind, const struct stat &archive, std::uint64_t length, std::uint32_t checksum,
               std::uint32_t covered = 0);

// Has the directory open at dir (O_PATH) on disk, so that a file just made
// in it keeps its name after a power cut. False with errno set.
bool sync_directory(int dir);

// Looks beside the archive at path, open as archive, for the files of an
// interrupted rewrite and finishes or undoes each, saying which on standard
// error (and in the report's "recovered"):
// - "NAME: finished an interrupted banner strip.";
// - "NAME: removed the unfinished copy of an interrupted banner strip; the
//   archive was left as it was." (no mark, a bad checksum, or made for
//   another file or another size of it);
// - "NAME: kept the description record of an interrupted entry.";
// - "NAME: cut off the unfinished description record of an interrupted
//   entry." or "NAME: an interrupted entry had appended nothing." or the
//   journal made for another file;
// - "NAME has an interrupted rewrite by another user: FILE; it was left
//   alone." and "A copy left by an interrupted rewrite of an older dizscan
//   is beside NAME: FILE" (once a run), leaving the file.
// A rewrite is finished or undone under the archive's exclusive lock,
// waited for as locks always are. Returns kOk to go on with the archive,
// kLocked when the lock was not had, kFailed after a failure that was
// reported (the files of the rewrite are then kept).
Result recover_rewrites(const InputFile &archive, const char *path, LockWaits &locks);
