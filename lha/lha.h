// LHA and LZH archives, read in process through liblhasa.
//
// The description is the first member, in archive order, that lies at the
// archive's root (liblhasa gives it no path, or an empty one), is a plain
// file (no directory or link entry) and is named FILE_ID.DIZ in any case of
// its letters, as liblhasa reports the name. Only that member is decoded;
// the walk stops there, and the members before it are passed over unread.
#pragma once

#include "runtime/result.h"

// Shows the description of the LHA archive open on fd, a regular file read
// from its start, and reports under name. The decoded bytes go to standard
// output as they come, whatever -s says; every message goes to standard
// error. fd is left open, its file offset untouched.
//
// Returns:
// - kOk: the description was shown, and its length and CRC-16 are those in
//   its header (for an OS id 'm' member, whose decoded form liblhasa may
//   strip of a MacBinary header, liblhasa's own check on a second walk);
// - kNoDescription: every header read and none names a description, and the
//   archive ends where the next header would start, or with a 0 byte there;
// - kDamaged: "Damaged FILE_ID.DIZ in NAME: X of Y bytes, CRC error" after
//   the bytes shown, "Damaged FILE_ID.DIZ in NAME: CRC error" for an 'm'
//   member, or "NAME is not a readable LHA archive (no readable header at
//   offset N)" when the walk ended anywhere else;
// - kUnreadable: a failed read, "Failed to read NAME: REASON";
// - kUntestable: the member's method is one liblhasa cannot decode ("Cannot
//   decode FILE_ID.DIZ in NAME: unknown method -xxx-");
// - kFailed: memory ran out ("Cannot read NAME: REASON"), or writing
//   standard output failed ("Failed to write to standard output: REASON",
//   once).
//
// It never marks the run failed itself; the caller does that for the
// results that are failures.
Result show_lha_description(int fd, const char *name);

// Tests the whole LHA archive open on fd: every member is decoded and its
// length and CRC checked (those that liblhasa's decoder of the method
// keeps, over the data as stored, an 'm' member's MacBinary header
// included; an 'm' description by liblhasa's check), and the
// description is shown as show_lha_description shows it. Damage in another
// member is "Damaged member PATH in NAME: X of Y bytes, CRC error" (or
// "...: CRC error"), a method liblhasa cannot decode "Cannot decode member
// PATH in NAME: unknown method -xxx-". The test never stops at a member
// that fails: every member is judged and each failure reported once, and
// the result is kDamaged when any check failed (a length, a CRC, a header),
// else kFailed when a member could not be judged for want of memory or the
// description outgrew the bound, else kUntestable when any method could not
// be decoded, else kOk or kNoDescription. Only a failed read ends it early
// (kUnreadable).
Result test_lha_archive(int fd, const char *name);
