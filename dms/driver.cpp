#include "dms/driver.h"

#include <cerrno>

#include <sys/file.h>

#include "dms/check.h"
#include "dms/display.h"
#include "dms/entry.h"
#include "dms/strip.h"
#include "io/fd.h"
#include "io/open.h"
#include "runtime/report.h"
#include "runtime/settings.h"

Result dms_file(const char *path) {
  const Fd archive = open_archive(path);
  if (!archive.valid()) return Result::kUnreadable;
  // Stripping holds the archive exclusively from before its check to after
  // its last write; everything else holds it shared, so that no run reads an
  // archive while another rewrites it. A run waits for a lock that another
  // holds. Where the file system takes no locks, only reading goes on.
  const bool rewrite = strip_banners && !test_only;
  if (const int error = lock_file(archive.get(), rewrite ? LOCK_EX : LOCK_SH); error != 0 && rewrite) {
    errno = error;
    sys_errorf("Cannot lock %s; it is left as it was", path);
    return Result::kUnreadable;
  }

  const CheckResult check = check_archive(archive.get());
  if (!check.good() || test_only) return check.verdict;
  // Under -r banner stripping takes the archive over: no display and no
  // description entry.
  if (strip_banners) return strip_me_first(path, archive.get(), check.banners);

  // Under -a the archive must be writable before anything is shown.
  EntryTarget entry;
  if (ask_for_desc && !open_for_entry(path, archive.get(), entry)) return Result::kFailed;
  if (check.desc) return print_desc(archive.get(), path, *check.desc);
  if (ask_for_desc) return enter_description(archive.get(), path, entry, check.records_end);
  return Result::kNoDescription;
}
