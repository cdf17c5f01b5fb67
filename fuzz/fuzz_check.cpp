// Fuzz target: the archive check on any bytes. The verdict and every message
// must match an independent walk of the same bytes, and the archive must be
// left as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dms/check.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::Iteration iteration;
  const int verdict = check_dms(fuzz::write_scratch("fuzz.dms", data, size).c_str());

  const fuzz::Expected want = fuzz::expect_check(data, size);
  fuzz::expect_equal("verdict", std::to_string(want.verdict), std::to_string(verdict));
  fuzz::expect_messages(want, iteration.messages());
  fuzz::expect_unchanged("fuzz.dms", data, size);
  return 0;
}
