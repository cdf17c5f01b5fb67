// DMS archive check, the driver for one archive, and description display.
#pragma once

// The driver for one ".dms" archive: checks it, ends the process in test mode
// with the verdict (0 good, 1 bad), hands it to banner stripping under -r, and
// otherwise scans it for its first description record and shows that; under
// -a an archive without one gets one entered and appended.
void dms_file(const char *path);

// Verifies the whole archive at path: signature, disk header CRC, and every
// record's header and data CRC, until fewer than 20 bytes are left. Returns 1
// when it verifies, 0 otherwise, after printing why.
int check_dms(const char *path);

// Shows the description record whose header is in t_Track, with fd positioned
// at its first data byte: writes the data to "file_id.diz" in the current
// directory and to standard output. A record whose mode is not 0 shows
// nothing.
void print_desc(int fd);
