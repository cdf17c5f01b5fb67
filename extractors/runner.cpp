#include "extractors/runner.h"

#include <csignal>

#include "extractors/readers.h"
#include "io/open.h"
#include "runtime/io_report.h"
#include "lha/lha.h"

Result list_file(const char *name, const Format &archive_format, const Options &options) {
  // LHA and LZH archives are read here, through liblhasa.
  if (archive_format.reader == Reader::kLha) {
    LockWaits waits(name);
    const InputFile archive = open_reported(name, Purpose::kRead, waits);
    if (!archive.valid()) return open_failure(archive);
    // The report's test mode tests the whole archive.
    return options.tests_whole_archive() ? test_lha_archive(archive.read.get(), name)
                                         : show_lha_description(archive.read.get(), name);
  }
  // With SIGCHLD ignored, as a caller may leave it, the system would reap
  // the extractor itself and its exit status would be lost.
  struct sigaction child;
  if (sigaction(SIGCHLD, nullptr, &child) == 0 && child.sa_handler == SIG_IGN) std::signal(SIGCHLD, SIG_DFL);
  switch (archive_format.reader) {
    case Reader::kUnzip:
      return read_zip(name, options);
    case Reader::kUnar:
      return read_unar(name, archive_format, options);
    case Reader::kSevenZip:
      return read_7z(name, archive_format, options);
    case Reader::kBsdtar:
      return read_bsdtar(name, archive_format, options);
    case Reader::kDms:
    case Reader::kLha:
      break;
  }
  return Result::kUnsupported;
}
