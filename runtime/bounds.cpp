/*
 * Holds the one deadline that the name being handled works against, and computes and words the
 * limits on decoding. start_name_clock moves the deadline and name_ms_left measures against it, so
 * without a restart a name gets only what its predecessor left. The clock is steady, so setting
 * the system time does not shift the deadline. The report functions only print; stopping the work
 * is left to their caller.
 */
#include "runtime/bounds.h"

#include <chrono>
#include <cstdio>

#include "runtime/config.h"
#include "runtime/report.h"

namespace {

using Clock = std::chrono::steady_clock;

// Set at start-up too, so name_ms_left has a deadline before the first start_name_clock.
Clock::time_point deadline = Clock::now() + std::chrono::seconds(DIZSCAN_DECODE_SECONDS);

}  // namespace

void start_name_clock() { deadline = Clock::now() + std::chrono::seconds(DIZSCAN_DECODE_SECONDS); }

int name_ms_left() {
  // The cast drops fractions, so less than one millisecond left already counts as spent.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::uint64_t test_bytes_bound(std::uint64_t size) {
  const std::uint64_t ratio = DIZSCAN_TEST_BYTES_RATIO;
  // Dividing first keeps the product from wrapping; a size too large for it saturates at
  // UINT64_MAX.
  const std::uint64_t scaled = size > UINT64_MAX / ratio ? UINT64_MAX : size * ratio;
  return scaled > DIZSCAN_TEST_BYTES_MIN ? scaled : DIZSCAN_TEST_BYTES_MIN;
}

std::string size_text(std::uint64_t bytes) {
  static constexpr const char *kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // A whole value loses its decimal: 3072 bytes give "3 KiB", 1536 give "1.5 KiB".
  const bool whole = value == static_cast<double>(static_cast<std::uint64_t>(value));
  std::snprintf(text, sizeof text, whole ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
  return text;
}

void report_time_spent(const char *name, bool testing) {
  if (testing)
    err_msg("%s: the test was stopped after %d s (decoding takes far longer than the archive's size explains).\n",
            name, DIZSCAN_DECODE_SECONDS);
  else
    err_msg("%s: reading the description was stopped after %d s.\n", name, DIZSCAN_DECODE_SECONDS);
}

void report_bytes_spent(const char *name, std::uint64_t bound) {
  err_msg("%s: the test was stopped after %s decoded (a member expands far beyond the archive's size).\n", name,
          size_text(bound).c_str());
}

void report_test_not_run(const char *name, std::uint64_t claimed, std::uint64_t bound) {
  err_msg("%s: the test was not run: its members expand to %s, more than the %s that an archive of its size may "
          "decode to.\n",
          name, size_text(claimed).c_str(), size_text(bound).c_str());
}
