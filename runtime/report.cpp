#include "runtime/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/settings.h"

namespace {

// Keeps errno across a report, whatever the stream calls do to it.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper &) = delete;
  ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;
  int saved() const { return saved_; }

 private:
  int saved_;
};

void error_text(int error) { std::fprintf(stderr, "%s\n", std::strerror(error)); }

}  // namespace

void msg(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(text, format, ap);
  va_end(ap);
}

void err_msg(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
}

void sys_error(const char *prefix) {
  const ErrnoKeeper error;
  if (prefix[0] != '\0')
    std::fprintf(stderr, "%s: %s\n", prefix, std::strerror(error.saved()));
  else
    error_text(error.saved());
}

namespace {

[[gnu::format(printf, 2, 0)]] void verror_report(int error, const char *format, va_list ap) {
  std::vfprintf(stderr, format, ap);
  std::fputs(": ", stderr);
  error_text(error);
}

}  // namespace

void sys_errorf(const char *format, ...) {
  const ErrnoKeeper error;
  va_list ap;
  va_start(ap, format);
  verror_report(error.saved(), format, ap);
  va_end(ap);
}

void error_reportf(int error, const char *format, ...) {
  const ErrnoKeeper kept;
  va_list ap;
  va_start(ap, format);
  verror_report(error, format, ap);
  va_end(ap);
}

void msg_sys_error(const char *format, ...) {
  const ErrnoKeeper error;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(text, format, ap);
  va_end(ap);
  std::fflush(text);
  error_text(error.saved());
}

bool flush_stdout() {
  if (std::fflush(stdout) == 0) return true;
  sys_error("Failed to write to standard output");
  note_failure();
  return false;
}
