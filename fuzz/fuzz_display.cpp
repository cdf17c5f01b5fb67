// Fuzz target: the driver for one archive, as a run without options takes
// it: the check, the scan for the description and its display. What it
// prints, the exit status and file_id.diz must match an independent walk of
// the same bytes (a description shown up to the bound on what is shown), and
// the archive must be left as it was.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dms/driver.h"
#include "dms/format.h"
#include "fuzz/fuzz_common.h"
#include "runtime/report.h"
#include "runtime/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::Iteration iteration;
  const std::string path = fuzz::write_scratch("fuzz.dms", data, size);
  iteration.enter_scratch_dir();
  const int status = fuzz::status_of(dms_file(path.c_str(), Options{}));

  const fuzz::Expected want = fuzz::expect_check(data, size);
  std::optional<std::string> desc;
  bool cut = false;
  if (!want.verdict) {
    fuzz::expect_messages(want, iteration.messages());
  } else {
    fuzz::expect_equal("messages", "", iteration.messages());
    // The first description record is shown, and only when stored plainly.
    const testing_support::WalkedRecord *record = testing_support::first_numbered(want.records, kDescTrack);
    if (record != nullptr && record->mode == 0)
      desc.emplace(testing_support::record_data(std::string_view(reinterpret_cast<const char *>(data), size), *record));
    // A longer one is shown up to the bound, and fails the run.
    if (desc && desc->size() > kDescLimit) {
      desc->resize(kDescLimit);
      cut = true;
    }
  }
  fuzz::expect_equal("exit status", want.verdict && !cut ? "0" : "1", std::to_string(status));
  const std::optional<std::string> saved = fuzz::read_scratch("file_id.diz");
  fuzz::expect_equal("file_id.diz written", desc ? "yes" : "no", saved ? "yes" : "no");
  if (desc) fuzz::expect_equal("file_id.diz", *desc, *saved);
  fuzz::expect_unchanged("fuzz.dms", data, size);
  return 0;
}
