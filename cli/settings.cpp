/*
 * Defines the process-wide settings with their defaults and the printf-style reporters, which pick
 * their stream at each call, so msg follows a later change of text.
 */
#include "cli/settings.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

FILE *text = stdout;
int ask_for_desc = 0;
int strip_banners = 0;
int test_only = 0;
int exit_status = 0;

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
  // The stdio calls below may overwrite errno, so it is saved first and restored for the caller.
  const int saved = errno;
  if (prefix[0] != '\0')
    std::fprintf(stderr, "%s: %s\n", prefix, std::strerror(saved));
  else
    std::fprintf(stderr, "%s\n", std::strerror(saved));
  errno = saved;
}

int flush_stdout() {
  if (std::fflush(stdout) == 0) return 1;
  sys_error("Failed to write to standard output");
  note_failure();
  return 0;
}
