// Description entry (-a): the dialogue that asks for a FILE_ID.DIZ text, and
// the writer that adds it to the archive as a description record.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include <sys/types.h>

#include "dms/format.h"

// The text a dialogue can collect: 15 lines of 44 characters, each with its
// newline.
constexpr std::size_t kDescLines = 15;
constexpr std::size_t kDescWidth = 44;
constexpr std::size_t kDescMaxSize = kDescLines * (kDescWidth + 1);  // 675

// Asks on standard output (never on text) for up to 15 lines for the archive
// at path, read from standard input, and has dizpack write them as the
// archive's description record at records_end, the offset where its last
// whole record ends. fd is the archive, open read-write. Once the text is
// in, ready is asked whether the append may go ahead; false (it has said
// why) ends the dialogue with nothing appended. The stop signals are held
// from then until the record is on disk or the archive is put back. Prints
// "done.\r\n" once the record is on disk. A failure, of the append or of
// reading standard input, is reported and marks the run as failed.
void write_desc(int fd, const char *path, off_t records_end, const std::function<bool()> &ready);

// Writes desc as a description record (number 80, stored plainly) at
// records_end, over any trailing fragment shorter than a track header that
// lies there, builds its header in t_Track, and flushes the archive to disk.
// Header and text go out in one write, so that no stop between two writes
// can leave a header without its text.
// Returns 0 when the record is on disk; 1 on failure, after printing why and
// putting the archive back byte for byte as it was.
int dizpack(int fd, std::string_view desc, off_t records_end);
