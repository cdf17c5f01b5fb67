// A temporary file beside the file it stands in for.
#pragma once

#include <memory>
#include <string>

#include "io/fd.h"

// A new file (mode 0600, created exclusively, never through a link) for a
// target file: beside it, as ".NAME.dizscan-KIND-XXXXXX" in the directory
// that the target's name led to, so that it lies on the same file system,
// survives a crash while the target is rewritten from it and is found by
// the next run; where that fails, in the system's temporary directory
// ($TMPDIR when it is set and not empty, else /tmp), and there too when its
// owner moves it (move_to_temp_dir). The file beside the target is made and
// removed through the descriptor of that directory, so a directory on the
// way that is swapped for a link afterwards changes nothing. While it
// exists, it is named by remove_on_stop (io/signal_hold.h), so that a stop
// signal under a SignalCleanup removes it before the run ends. The file is unlinked when its owner goes, unless keep() was called.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  ~TempFile();

  // Creates the file beside the target named base in the directory open at
  // dir, of the kind given ("strip", "append"); shown is the target's name
  // as the user gave it, whose directory part the file's path() starts
  // with. With fallback, a file that cannot be made there is made in the
  // temporary directory. False with errno set (by the last attempt) when no
  // name could be had or the file could not be created.
  bool create(int dir, const std::string &base, const char *kind, const char *shown, bool fallback);

  // Gives up the file beside the target, unlinked, for a new one in the
  // temporary directory, as when the target's file system has no room for
  // it; false with errno set when that cannot be created.
  bool move_to_temp_dir();

  int fd() const { return fd_.get(); }
  // The file's path for messages: the target's directory as the user named
  // it and the file's name, or its path in the temporary directory.
  const char *path() const { return shown_.c_str(); }
  // True when the file is in the temporary directory rather than beside its
  // target.
  bool in_temp_dir() const { return in_temp_dir_; }
  // The directory that the last attempt to make the file was in, for
  // messages: the target's directory as the user named it ("." for the
  // current one), or the temporary directory, with " (TMPDIR)" behind it
  // when $TMPDIR named it.
  const char *tried() const { return tried_.c_str(); }
  // The file outlives its owner, as when it holds the only whole copy of
  // its target.
  void keep();
  // Removes the file now, unless it is kept.
  void discard() {
    remove();
    fd_.close();
  }

 private:
  // Makes the file named prefix, six random letters and digits, in the
  // directory open at dir (or AT_FDCWD).
  bool make(int dir, const std::string &prefix, const std::string &shown_prefix);
  bool make_in_temp_dir();
  // Unlinks the file, unless it is kept.
  void remove();

  int dir_ = -1;
  std::string name_;   // in dir_
  std::string shown_;  // as messages name it
  std::string tried_;  // see tried()
  Fd fd_;
  bool kept_ = false;
  bool in_temp_dir_ = false;
};

// The names of the files that create makes beside a target named base, and
// those that earlier versions made (".NAME.dizscan-XXXXXX"), told apart.
enum class TempKind { kNone, kStrip, kAppend, kOlder };
TempKind temp_kind_of(const std::string &name, const std::string &base);
