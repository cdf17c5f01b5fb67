#include "dms/display.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "dms/format.h"
#include "io/fd.h"
#include "io/open.h"
#include "runtime/io_report.h"
#include "runtime/report.h"
#include "runtime/settings.h"

namespace {

// Cuts a regular file at fd down to size bytes, if it is longer: what an
// O_TRUNC at open would have left after size bytes were written. Other files
// are left alone. True on success, false with errno set.
bool cut_to(int fd, std::size_t size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) <= size) return true;
  return ftruncate(fd, static_cast<off_t>(size)) == 0;
}

}  // namespace

Result print_desc(int fd, const char *path, const FoundRecord &desc, const Options &options) {
  // A packed record's text cannot be shown without unpacking it.
  if (desc.header.mode() != 0) {
    message_sink().packed_description();
    return Result::kOk;
  }

  const auto data_at = static_cast<off_t>(desc.offset + kTrackHeaderSize);
  if (lseek(fd, data_at, SEEK_SET) != data_at) {
    msg_sys_error("  Failed to seek in file %s?! (Even though it tested OK.)\r\n", path);
    return Result::kUnreadable;
  }
  // A description longer than the bound is shown up to it.
  const std::uint32_t stored = desc.header.length();
  const bool cut = stored > kDescLimit;
  const auto length = cut ? static_cast<std::uint32_t>(kDescLimit) : stored;
  Buffer data = alloc_buffer(length);
  if (!data) {
    msg("   Failed to allocate %d bytes\r\n", static_cast<std::int32_t>(length));
    return Result::kFailed;
  }
  if (read_full(fd, data.get(), length) != static_cast<ssize_t>(length)) {
    msg("   Couldn't read desc?!\r\n");
    return Result::kUnreadable;
  }
  if (options.json_report) {
    if (!show_description(std::string_view(reinterpret_cast<const char *>(data.get()), length)))
      return Result::kFailed;
    if (!cut) return Result::kOk;
    report_desc_cut(path);
    return Result::kFailed;
  }

  // Saved and shown now, or, in a worker of --jobs, by the process that
  // writes the names' outputs in their order, through the same writer.
  const bool saved = message_sink().save_description(
      std::string_view(reinterpret_cast<const char *>(data.get()), length), save_description_file);
  if (cut) report_desc_cut(path);
  return saved && !cut ? Result::kOk : Result::kFailed;
}

bool save_description_file(std::string_view bytes) {
  // Opened without O_TRUNC and cut to the text's length once it is written:
  // the same file in the end, but ext4 flushes a file truncated to zero and
  // rewritten when it is closed (a guard for programs that rewrite files in
  // place), and over many archives in one directory that flush cost each
  // process more than its whole check.
  //
  // The working directory may be one that others write into: a symlink, a
  // FIFO, a hard link to another file or anything else planted under the
  // name is refused like a file that cannot be created, without being
  // opened, and nothing is written anywhere.
  //
  // A lease on it is waited for as a lock is, within the bound of one name
  // for the whole run, since every archive writes the same file.
  static LockWaits output_waits("file_id.diz", "it was not written");
  Fd fdout = open_output("file_id.diz", output_waits);
  if (!fdout.valid()) {
    out_msg("Can't open output!\n");
    return false;
  }
  const std::size_t written = write_full(fdout.get(), bytes.data(), bytes.size());
  bool file_ok = written == bytes.size();
  int file_errno = errno;
  if (!cut_to(fdout.get(), written) && file_ok) {
    file_ok = false;
    file_errno = errno;
  }
  // The file keeps the record's bytes; standard output shows them as
  // --charset asks.
  bool out_ok = write_description(bytes);
  int out_errno = errno;
  if (fdout.close() != 0 && file_ok) {
    file_ok = false;
    file_errno = errno;
  }
  if (std::fflush(stdout) != 0 && out_ok) {
    out_ok = false;
    out_errno = errno;
  }
  if (!file_ok) {
    errno = file_errno;
    sys_error("Failed to write file_id.diz");
  }
  if (!out_ok) {
    errno = out_errno;
    sys_error("Failed to write to standard output");
  }
  return file_ok && out_ok;
}
