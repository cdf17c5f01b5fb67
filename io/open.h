// Opening the files dizscan reads and changes, in directories that others
// write into.
//
// A name is looked up one component at a time, each opened with O_PATH and
// O_NOFOLLOW in the directory found before it, so that every check concerns
// the very object that is used next and nothing is opened for reading or
// writing before it has been checked:
// - a symbolic link, in any component, is followed only when it is owned by
//   root or by the user running dizscan (the effective user); where a file
//   is to be changed in place, a link as the last component is never
//   followed;
// - what the name leads to must be a regular file on a file system that is
//   no pseudo file system (procfs, sysfs and the like, whose files look
//   regular and may act when read); a FIFO, socket, device or directory is
//   never opened, so nobody blocked at the other end of a FIFO is released;
// - only then is the file opened for reading or writing, through its O_PATH
//   descriptor as /proc/self/fd/N, which reaches that same file whatever has
//   happened to the name meanwhile. That open never blocks on a lease that
//   another process holds on the file: the lease is waited for as a held
//   lock is (io/lock.h).
#pragma once

#include <string>

#include <sys/stat.h>

#include "io/fd.h"
#include "io/lock.h"

// What a name's handling does with its file.
enum class Purpose {
  kRead,    // reads it: the check, the display, an extractor
  kChange,  // changes it in place (-r, -a): a link as the last component is refused
};

// Why open_input gave no file.
enum class OpenFailure {
  kNone,         // it gave one
  kSystem,       // a system call failed, or the name leads to a directory (EISDIR)
  kForeignLink,  // a symbolic link owned by another user is on the way
  kLastLink,     // kChange: the last component is a symbolic link
  kNotRegular,   // a FIFO, socket or device, or a file on a pseudo file system
  kNoProc,       // /proc is not mounted, so the file found cannot be opened
  kLeased,       // a lease on the file was held past the wait's bound
};

// A file opened for one name's handling.
struct InputFile {
  Fd path;            // the O_PATH descriptor the name led to
  Fd read;            // the same file, open for reading
  struct stat st {};  // the file as it was found
  // The directory the walk found the file in (O_PATH), kept open so that
  // files made beside it are made, found and removed there whatever
  // happens to the names on the way, and the file's name in it.
  Fd dir;
  std::string base;
  // On failure: what failed, and for kSystem the system's error number.
  OpenFailure failure = OpenFailure::kNone;
  int error = 0;

  bool valid() const { return read.valid(); }
};

// Opens the file at name for reading, as the top comment says. It says
// nothing itself: a failure gives an invalid InputFile whose failure and
// error tell why. What the run reports for each:
// - kForeignLink: "NAME: a symbolic link owned by another user is not
//   followed.";
// - kLastLink: "NAME is a symbolic link; it was left as it was.";
// - kSystem: "Failed to open file NAME: REASON" ("Is a directory" for a
//   directory); kNotRegular: "...: Not a regular file"; kNoProc: "...:
//   /proc is not mounted";
// - kLeased: nothing more than waits said as it gave the lease up.
// Lease waits count against waits, the name's waits for its locks.
InputFile open_input(const char *name, Purpose purpose, LockWaiter &waits);

// Opens the file at name for reading as open_input does, but quietly and
// without waiting: for a look at its first bytes, when it is nothing that
// the run reports on otherwise. Invalid when the name is refused, cannot
// be opened or is leased.
Fd open_to_peek(const char *name);

// Opens the file of open_input read-write, for writing into it, through its
// O_PATH descriptor, waiting for a lease as open_input does; it must not be
// locked a second time through the new descriptor. Returns an invalid Fd
// with errno set on failure, EWOULDBLOCK when a lease was given up (after
// waits has said so).
Fd open_same_for_writing(const InputFile &file, LockWaiter &waits);

// Opens the file name in the working directory for writing, or creates it
// (mode 0666 before the umask), never through a symbolic link: an existing
// one must be a regular file with no other link, on a file system that is no
// pseudo file system. A lease on it is waited for through waits. Returns an
// invalid Fd when the name is refused, cannot be opened or stays leased
// (after waits has said so); nothing is written anywhere then.
Fd open_output(const char *name, LockWaiter &waits);

// True when a and b describe the same file (device and inode).
inline bool same_inode(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
