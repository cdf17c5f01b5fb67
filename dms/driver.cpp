#include "dms/driver.h"

#include <cerrno>

#include <sys/file.h>

#include "dms/check.h"
#include "dms/display.h"
#include "dms/entry.h"
#include "dms/strip.h"
#include "io/open.h"
#include "runtime/report.h"
#include "runtime/settings.h"

Result dms_file(const char *path) {
  // Under -r and -a the archive may be changed in place: a symbolic link
  // under its name is never followed then.
  const bool rewrite = strip_banners && !test_only;
  const bool may_change = rewrite || (ask_for_desc && !test_only);
  const InputFile archive = open_input(path, may_change ? Purpose::kChange : Purpose::kRead);
  if (!archive.valid()) return Result::kUnreadable;
  // Stripping holds the archive exclusively from before its check to after
  // its last write; everything else holds it shared, so that no run reads an
  // archive while another rewrites it. A run waits for a lock that another
  // holds. Where the file system takes no locks, only reading goes on.
  if (const int error = lock_file(archive.read.get(), rewrite ? LOCK_EX : LOCK_SH); error != 0 && rewrite) {
    errno = error;
    sys_errorf("Cannot lock %s; it is left as it was", path);
    return Result::kUnreadable;
  }

  const CheckResult check = check_archive(archive.read.get());
  if (!check.good() || test_only) return check.verdict;
  // Under -r banner stripping takes the archive over: no display and no
  // description entry.
  if (strip_banners) return strip_me_first(path, archive);

  // Under -a the archive must be writable before anything is shown.
  EntryTarget entry;
  if (ask_for_desc && !open_for_entry(archive, entry)) return Result::kFailed;
  if (check.desc) return print_desc(archive.read.get(), path, *check.desc);
  if (ask_for_desc) return enter_description(archive.read.get(), path, entry, check.records_end);
  return Result::kNoDescription;
}
