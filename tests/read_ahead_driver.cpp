// Reads a file through ReadAhead as told, so that a test can run it under
// the fault shim and make its read calls fail or be interrupted:
//
//   read_ahead_driver FILE OP...
//
// Each OP is tN (take N bytes) or rN (read N bytes into a buffer of their
// own). One line for each on standard output: the op, then what it gave
// (the count, or -1 and the error's text) and, when it gave all N bytes,
// their CRC in hex. Exit status 2 when FILE cannot be opened or an OP is
// malformed, else 0.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

#include "checksum/crc16.h"
#include "dms/format.h"
#include "io/fd.h"
#include "io/read_ahead.h"

namespace {

void report(const char *op, ssize_t got, std::size_t count, const std::uint8_t *bytes) {
  if (got < 0) {
    std::printf("%s -1 %s\n", op, std::strerror(errno));
  } else if (static_cast<std::size_t>(got) == count) {
    std::printf("%s %zd %04X\n", op, got, DoBlockCRC(bytes, static_cast<std::uint32_t>(count)));
  } else {
    std::printf("%s %zd\n", op, got);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const Fd fd = open_file(argv[1], O_RDONLY);
  if (!fd.valid()) return 2;
  ReadAhead input(fd.get(), 0);
  for (int i = 2; i < argc; ++i) {
    const char *op = argv[i];
    char *end = nullptr;
    const std::size_t count = std::strtoul(op + 1, &end, 10);
    if (*end != '\0' || (op[0] == 't' && count > input.max_take())) return 2;
    if (op[0] == 't') {
      const ReadAhead::Taken taken = input.take(count);
      report(op, taken.got, count, taken.bytes);
    } else if (op[0] == 'r') {
      Buffer own = alloc_buffer(count);
      if (!own) return 2;
      const ssize_t got = input.read(own.get(), count);
      report(op, got, count, own.get());
    } else {
      return 2;
    }
  }
  return 0;
}
