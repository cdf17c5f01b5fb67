// The read floor: reads each file named with read() in 256 KiB chunks into
// one cache-line-aligned buffer and discards the bytes. On a file in the page
// cache this is the least time any program that looks at every byte can take
// through read(), so bench/run.sh measures dizscan against it.
//
//   read_floor FILE...
//
// Exit status 0, or 1 when a file cannot be opened or read.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kAlign = 64;

bool read_through(const char *path, unsigned char *buffer) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    return false;
  }
  for (;;) {
    const ssize_t n = read(fd, buffer, kChunk);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::perror(path);
    close(fd);
    return n == 0;
  }
}

}  // namespace

int main(int argc, char **argv) {
  auto *buffer = static_cast<unsigned char *>(std::aligned_alloc(kAlign, kChunk));
  if (buffer == nullptr) return 1;
  bool ok = true;
  for (int i = 1; i < argc; ++i) ok = read_through(argv[i], buffer) && ok;
  std::free(buffer);
  return ok ? 0 : 1;
}
