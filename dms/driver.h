// The driver for one ".dms" archive: the check first, then the display,
// description entry or banner stripping.
#pragma once

#include "runtime/options.h"
#include "runtime/result.h"

// Checks the archive at path; in test mode that is all. Under -r banner
// stripping takes it over; otherwise its first description record is shown,
// and under -a an archive without one gets one entered and appended. Under
// --json the description goes into the report in each of these modes. Gives
// what became of the archive: in test mode its verdict (kOk or
// kNoDescription when it verified).
Result dms_file(const char *path, const Options &options);
