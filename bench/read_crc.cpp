// Read and CRC: reads each file named with read() in chunks of
// ReadAhead::kChunk into one cache-line-aligned buffer and takes DoBlockCRC
// of every chunk, in one process. What checking a batch of archives in one
// call cannot do with less, so bench/run.sh measures dizscan against it.
//
//   read_crc FILE...
//
// Exit status 0, or 1 when a file cannot be opened or read.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "dms/crc.h"
#include "io/read_ahead.h"

namespace {

bool read_through(const char *path, std::uint8_t *buffer, std::uint16_t &sum) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    return false;
  }
  for (;;) {
    const ssize_t n = read(fd, buffer, ReadAhead::kChunk);
    if (n > 0) {
      sum = static_cast<std::uint16_t>(sum ^ DoBlockCRC(buffer, static_cast<std::uint32_t>(n)));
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
  auto *buffer = static_cast<std::uint8_t *>(std::aligned_alloc(ReadAhead::kAlign, ReadAhead::kChunk));
  if (buffer == nullptr) return 1;
  bool ok = true;
  std::uint16_t sum = 0;  // kept, so that no CRC is left out
  for (int i = 1; i < argc; ++i) ok = read_through(argv[i], buffer, sum) && ok;
  std::free(buffer);
  return ok && sum != 0xFFFF + 1 ? 0 : 1;
}
