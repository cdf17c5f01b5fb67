// A temporary file beside the file it stands in for.
#pragma once

#include <memory>

#include "io/fd.h"

// A new file made by mkstemp (mode 0600, created exclusively) for a target
// file: beside it, as ".NAME.dizscan-XXXXXX" in its directory, so that it
// lies on the same file system and survives a crash while the target is
// rewritten from it; where that fails, in the system's temporary directory
// ($TMPDIR when it is set and not empty, else /tmp), and there too when its
// owner moves it (move_to_temp_dir). While it exists, a stop
// signal under a SignalCleanup removes it before the run ends. The file
// is unlinked when its owner goes, unless keep() was called.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  ~TempFile();

  // Creates the file for the target at target_path; false with errno set
  // (by the attempt in the temporary directory) when no name could be had or
  // the file could not be created.
  bool create(const char *target_path);

  // Gives up the file beside the target, unlinked, for a new one in the
  // temporary directory, as when the target's file system has no room for
  // it; false with errno set when that cannot be created.
  bool move_to_temp_dir();

  int fd() const { return fd_.get(); }
  const char *path() const { return path_.get(); }
  // True when the file is in the temporary directory rather than beside its
  // target.
  bool in_temp_dir() const { return in_temp_dir_; }
  // The file outlives its owner, as when it holds the only whole copy of
  // its target.
  void keep();

 private:
  // mkstemp on the name made of the first dir_len bytes of dir, then
  // separator, stem, dot and the marked end.
  bool make(const char *dir, std::size_t dir_len, const char *separator, const char *stem, const char *dot);
  bool make_in_temp_dir();
  // Unlinks the file, unless it is kept.
  void remove();

  std::unique_ptr<char[]> path_;
  Fd fd_;
  bool kept_ = false;
  bool in_temp_dir_ = false;
};
