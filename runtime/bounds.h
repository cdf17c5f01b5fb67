// The bounds on the work that one name costs, whatever its bytes claim: the
// time its decoding may take (extractor runs and in-process decodes of that
// name together) and, in a whole-archive test, the bytes that may be
// decoded. A bomb (a few KB that expand to gigabytes) is stopped there.
#pragma once

#include <cstdint>
#include <string>

// Starts the clock of the name about to be handled.
void start_name_clock();

// Milliseconds left of the name's time, 0 once it is spent.
int name_ms_left();

// True once the name's time is spent.
inline bool name_time_spent() { return name_ms_left() == 0; }

// The most bytes a whole-archive test of an archive of size bytes decodes:
// the larger of DIZSCAN_TEST_BYTES_MIN and DIZSCAN_TEST_BYTES_RATIO times
// its size.
std::uint64_t test_bytes_bound(std::uint64_t size);

// A count of bytes as messages give it: "256 MiB", "12 GiB", "1.5 MiB",
// "3000 bytes".
std::string size_text(std::uint64_t bytes);

// Reports that the name's time ran out: "NAME: the test was stopped after
// 60 s (decoding takes far longer than the archive's size explains)." for a
// whole-archive test, "NAME: reading the description was stopped after
// 60 s." otherwise.
void report_time_spent(const char *name, bool testing);

// Reports that a whole-archive test decoded its bound: "NAME: the test was
// stopped after 256 MiB decoded (a member expands far beyond the archive's
// size)."
void report_bytes_spent(const char *name, std::uint64_t bound);

// Reports that a whole-archive test was not started because the members'
// own sizes exceed its bound: "NAME: the test was not run: its members
// expand to 3 GiB, more than the 256 MiB that an archive of its size may
// decode to."
void report_test_not_run(const char *name, std::uint64_t claimed, std::uint64_t bound);
