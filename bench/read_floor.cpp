// The read floor: reads each file named with read() in chunks of
// ReadAhead::kBigChunk into one cache-line-aligned buffer and discards the
// bytes. On a file in the page cache this is the least time any program that
// looks at every byte can take through read(), so bench/run.sh measures
// dizscan against it. With --crc it also takes DoBlockCRC of every chunk:
// the least a batch of archives checked in one process can cost.
//
//   read_floor [--crc] FILE...
//
// Exit status 0, or 1 when a file cannot be opened or read.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "checksum/crc16.h"
#include "io/read_ahead.h"

namespace {

// Reads path through buffer; with crc, folds each chunk's CRC into sum.
bool read_through(const char *path, std::uint8_t *buffer, bool crc, std::uint16_t &sum) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    return false;
  }
  for (;;) {
    const ssize_t n = read(fd, buffer, ReadAhead::kBigChunk);
    if (n > 0) {
      if (crc) sum = static_cast<std::uint16_t>(sum ^ DoBlockCRC(buffer, static_cast<std::uint32_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::perror(path);
    close(fd);
    return n == 0;
  }
}

}  // namespace

int main(int argc, char **argv) {
  auto *buffer = static_cast<std::uint8_t *>(std::aligned_alloc(ReadAhead::kAlign, ReadAhead::kBigChunk));
  if (buffer == nullptr) return 1;
  const bool crc = argc > 1 && std::strcmp(argv[1], "--crc") == 0;
  bool ok = true;
  std::uint16_t sum = 0;
  for (int i = crc ? 2 : 1; i < argc; ++i) ok = read_through(argv[i], buffer, crc, sum) && ok;
  std::free(buffer);
  // The sum goes to a volatile, so that no CRC is left out.
  volatile std::uint16_t kept = sum;
  static_cast<void>(kept);
  return ok ? 0 : 1;
}
