#include "dms/driver.h"

#include <cerrno>

#include <sys/file.h>

#include "dms/check.h"
#include "dms/display.h"
#include "dms/entry.h"
#include "dms/recovery.h"
#include "dms/strip.h"
#include "io/open.h"
#include "runtime/io_report.h"
#include "runtime/report.h"

Result dms_file(const char *path, const Options &options) {
  // Under -r and -a the archive may be changed in place: a symbolic link
  // under its name is never followed then.
  const bool rewrite = options.strip_banners && !options.test_only;
  const bool may_change = rewrite || (options.ask_for_desc && !options.test_only);
  // Stripping holds the archive exclusively from before its check to after
  // its last write; everything else holds it shared, so that no run reads an
  // archive while another rewrites it. A lock that another process holds is
  // waited for within a bound, then the archive is given up; so is a lease
  // on it, at each of its opens. Where the file system takes no locks, only
  // reading goes on.
  LockWaits locks(path);
  const InputFile archive = open_reported(path, may_change ? Purpose::kChange : Purpose::kRead, locks);
  if (!archive.valid()) return open_failure(archive);
  // A rewrite that a kill or a power cut interrupted is finished or undone
  // first, whatever this run is to do.
  if (const Result recovered = recover_rewrites(archive, path, locks); recovered != Result::kOk) return recovered;
  const int lock_error = locks.take(archive.read.get(), rewrite ? LOCK_EX : LOCK_SH);
  if (lock_error == EWOULDBLOCK) return Result::kLocked;
  if (lock_error != 0 && rewrite) {
    errno = lock_error;
    sys_errorf("Cannot lock %s; it is left as it was", path);
    return Result::kUnreadable;
  }

  const CheckResult check = check_archive(archive.read.get());
  if (!check.good()) return check.verdict;
  // The report carries the description in test mode too.
  if (options.test_only)
    return check.desc && options.json_report ? print_desc(archive.read.get(), path, *check.desc, options)
                                             : check.verdict;
  // Under -r banner stripping takes the archive over: no display and no
  // description entry.
  // The report still carries the description, as a run without options
  // finds it, and the result says whether there is one.
  if (options.strip_banners) {
    const Result shown =
        check.desc && options.json_report ? print_desc(archive.read.get(), path, *check.desc, options) : Result::kOk;
    if (shown == Result::kUnreadable) return shown;
    const Result stripped = strip_me_first(path, archive, check.banners, locks);
    if (is_failure(stripped)) return stripped;
    return is_failure(shown) ? shown : check.verdict;
  }

  // Under -a an archive that would be asked for a description must be
  // lockable and writable before anything is shown or asked.
  const bool asks = options.ask_for_desc && !check.desc;
  if (asks && lock_error != 0) {
    errno = lock_error;
    sys_errorf("Cannot lock %s; nothing was appended", path);
    return Result::kFailed;
  }
  EntryTarget entry;
  if (const Result opened = options.ask_for_desc ? open_for_entry(archive, entry, locks) : Result::kOk;
      opened != Result::kOk)
    return opened;
  if (check.desc) return print_desc(archive.read.get(), path, *check.desc, options);
  if (asks) return enter_description(archive.read.get(), path, entry, locks, check.records_end);
  return Result::kNoDescription;
}
