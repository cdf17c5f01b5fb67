#include "extractors/runner.h"

#include <csignal>

#include "extractors/readers.h"
#include "extractors/run.h"
#include "io/open.h"
#include "lha/lha.h"
#include "runtime/config.h"
#include "runtime/io_report.h"

namespace {

// Whether the programs that the row's reader runs can be run, said before
// the archive is opened; "Cannot run PATH: REASON" (and the package to
// install, for the extractors beside unzip) when not.
bool programs_runnable(const Format &row, const char *name) {
  switch (row.reader) {
    case Reader::kUnzip:
      return runnable(DIZSCAN_UNZIP, name, nullptr, nullptr);
    case Reader::kUnar:
      return runnable(DIZSCAN_LSAR, name, "unar", row.kind) && runnable(DIZSCAN_UNAR, name, "unar", row.kind);
    case Reader::kSevenZip:
      return runnable(DIZSCAN_7ZZ, name, "7zip", row.kind);
    case Reader::kBsdtar:
      return runnable(DIZSCAN_BSDTAR, name, "libarchive-tools", row.kind);
    case Reader::kDms:
    case Reader::kLha:
      break;
  }
  return true;
}

}  // namespace

Result list_file(const char *name, const Format &archive_format, const Options &options) {
  if (archive_format.reader == Reader::kDms) return Result::kUnsupported;
  if (!programs_runnable(archive_format, name)) return Result::kFailed;
  LockWaits waits(name);
  const InputFile archive = open_reported(name, Purpose::kRead, waits);
  if (!archive.valid()) return open_failure(archive);
  // LHA and LZH archives are read here, through liblhasa; the report's test
  // mode tests the whole archive.
  if (archive_format.reader == Reader::kLha)
    return options.tests_whole_archive() ? test_lha_archive(archive.read.get(), name)
                                         : show_lha_description(archive.read.get(), name);
  // With SIGCHLD ignored, as a caller may leave it, the system would reap
  // the extractor itself and its exit status would be lost.
  struct sigaction child;
  if (sigaction(SIGCHLD, nullptr, &child) == 0 && child.sa_handler == SIG_IGN) std::signal(SIGCHLD, SIG_DFL);
  switch (archive_format.reader) {
    case Reader::kUnzip:
      return read_zip(name, archive, options);
    case Reader::kUnar:
      return read_unar(name, archive, archive_format, options);
    case Reader::kSevenZip:
      return read_7z(name, archive, archive_format, options);
    case Reader::kBsdtar:
      return read_bsdtar(name, archive, options);
    case Reader::kDms:
    case Reader::kLha:
      break;
  }
  return Result::kUnsupported;
}
