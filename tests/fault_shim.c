/* Fault injection for the end-to-end tests: loaded into the child with
 * LD_PRELOAD, it makes a chosen system call fail. The environment says which:
 *
 *   FAULT_CALL   the call: open (also open64), openat (openat64), mkstemp
 *                (mkstemp64), close, read, pread (pread64), write, pwrite
 *                (pwrite64), lseek (lseek64), ftruncate (ftruncate64), fsync,
 *                fdatasync, fstat (fstat64), fstatfs (fstatfs64), flock
 *   FAULT_NTH    fail the Nth matching call, counting from 1 (default 1)
 *   FAULT_TIMES  how many matching calls fail from the Nth on (default 1;
 *                0: every one from the Nth on)
 *   FAULT_ERRNO  the error: a name such as EIO or ENOSPC, or a number
 *                (default EIO)
 *   FAULT_PATH   when set, only calls on a file whose path contains this text
 *                match: the path given to open, openat or mkstemp, or for the
 *                other calls a descriptor that one of those returned; a
 *                file opened again as /proc/self/fd/N matches when the
 *                descriptor N does
 *   FAULT_NAME   when set, only calls on a file whose name (the last part of
 *                its path) is exactly this match, in the same way
 *   FAULT_MARK   when set, a file created at this path once a fault has been
 *                injected, so a sweep over FAULT_NTH can tell when it went
 *                past the last matching call; it holds the process id
 *   FAULT_ONCE   when 1 (with FAULT_MARK), only the process that makes the
 *                mark injects the fault: it is made exclusively, and in a
 *                process that finds it made already, by another process of
 *                the same run, every call goes through
 *   FAULT_ACTION fail (the default) makes the call fail; stop makes the
 *                process stop itself with SIGSTOP just before the call,
 *                after the mark file is made, and then lets the call go
 *                through once it is continued
 *   FAULT_PAUSES when set, a file to which every call of nanosleep adds a
 *                line with the pause it asks for, in nanoseconds, before it
 *                sleeps; the call itself is left alone
 *
 * A failing close still closes the descriptor, as Linux does. Without
 * FAULT_CALL every call goes straight through. The real calls are found with
 * dlsym(RTLD_NEXT, ...). Only calls that the program makes through these
 * public names are seen, not the C library's internal ones (stdio, say).
 *
 * A child built with gcc's AddressSanitizer also needs
 * ASAN_OPTIONS=verify_asan_link_order=0, since this library comes first. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

enum { kMaxFd = 4096 };

static struct {
  int loaded;
  const char *call;
  long nth;
  long times;
  int error;
  const char *path;
  const char *name;
  const char *mark;
  int once;
  const char *pauses;
  int stop;
  long seen;
} fault;

/* Descriptors opened on a path that contains FAULT_PATH. */
static unsigned char tracked[kMaxFd];

static int errno_named(const char *name) {
  static const struct {
    const char *name;
    int value;
  } known[] = {
      {"EIO", EIO},         {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EFBIG", EFBIG},
      {"EACCES", EACCES},   {"EPERM", EPERM},   {"EROFS", EROFS},   {"ENOENT", ENOENT},
      {"ENOMEM", ENOMEM},   {"EINTR", EINTR},   {"EAGAIN", EAGAIN}, {"EBADF", EBADF},
      {"EINVAL", EINVAL},   {"EMFILE", EMFILE}, {"EEXIST", EEXIST}, {"ESPIPE", ESPIPE},
      {"ENOLCK", ENOLCK},   {"EOPNOTSUPP", EOPNOTSUPP}, {"ESTALE", ESTALE},
  };
  for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i)
    if (strcmp(name, known[i].name) == 0) return known[i].value;
  return atoi(name);
}

static void load(void) {
  if (fault.loaded) return;
  fault.loaded = 1;
  const char *s;
  fault.call = getenv("FAULT_CALL");
  fault.nth = (s = getenv("FAULT_NTH")) != NULL ? atol(s) : 1;
  fault.times = (s = getenv("FAULT_TIMES")) != NULL ? atol(s) : 1;
  fault.error = (s = getenv("FAULT_ERRNO")) != NULL ? errno_named(s) : EIO;
  fault.path = getenv("FAULT_PATH");
  if (fault.path != NULL && *fault.path == '\0') fault.path = NULL;
  fault.name = getenv("FAULT_NAME");
  if (fault.name != NULL && *fault.name == '\0') fault.name = NULL;
  fault.mark = getenv("FAULT_MARK");
  fault.once = (s = getenv("FAULT_ONCE")) != NULL && strcmp(s, "1") == 0;
  fault.pauses = getenv("FAULT_PAUSES");
  fault.stop = (s = getenv("FAULT_ACTION")) != NULL && strcmp(s, "stop") == 0;
}

static void *real(const char *name) { return dlsym(RTLD_NEXT, name); }

/* Writes value as a line to the file at path, made if it is missing, through
 * the real calls; flags are added to those of the open. -1 when the file
 * cannot be opened. */
static int put_line(const char *path, int flags, long long value) {
  int (*real_open)(const char *, int, ...) = real("open");
  const int fd = real_open(path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) return -1;
  char line[24];
  const int length = snprintf(line, sizeof line, "%lld\n", value);
  ((ssize_t(*)(int, const void *, size_t))real("write"))(fd, line, (size_t)length);
  ((int (*)(int))real("close"))(fd);
  return 0;
}

static int filtered(void) { return fault.path != NULL || fault.name != NULL; }

static int path_matches(const char *path) {
  if (!filtered()) return 1;
  if (path == NULL) return 0;
  if (fault.path != NULL && strstr(path, fault.path) == NULL) return 0;
  if (fault.name != NULL) {
    const char *slash = strrchr(path, '/');
    if (strcmp(slash != NULL ? slash + 1 : path, fault.name) != 0) return 0;
  }
  return 1;
}

static int fd_matches(int fd) { return !filtered() || (fd >= 0 && fd < kMaxFd && tracked[fd]); }

/* The descriptor that a path of the form /proc/self/fd/N opens again, or -1. */
static int reopened_fd(const char *path) {
  static const char prefix[] = "/proc/self/fd/";
  if (path == NULL || strncmp(path, prefix, sizeof prefix - 1) != 0) return -1;
  char *end;
  const long fd = strtol(path + sizeof prefix - 1, &end, 10);
  return *end == '\0' && fd >= 0 && fd < kMaxFd ? (int)fd : -1;
}

/* Whether a call that opens path matches: by the path, or for a file opened
 * again through /proc/self/fd by the descriptor it goes through. */
static int open_matches(const char *path) {
  const int again = reopened_fd(path);
  return path_matches(path) || (again >= 0 && filtered() && tracked[again]);
}

/* Counts a matching call of the named kind; 1 (errno set) when it must fail. */
static int must_fail(const char *kind, int matches) {
  load();
  if (fault.call == NULL || strcmp(fault.call, kind) != 0 || !matches) return 0;
  const long n = ++fault.seen;
  if (n < fault.nth || (fault.times > 0 && n >= fault.nth + fault.times)) return 0;
  /* The process's id, for a test that must reach a grandchild. With
   * FAULT_ONCE only the process that makes the mark acts. */
  if (fault.mark != NULL && put_line(fault.mark, fault.once ? O_EXCL : 0, (long long)getpid()) != 0 && fault.once)
    return 0;
  if (fault.stop) {
    const int saved = errno;
    raise(SIGSTOP);
    errno = saved;
    return 0;
  }
  errno = fault.error;
  return 1;
}

static int opened(int fd, const char *path) {
  if (fd >= 0 && fd < kMaxFd) tracked[fd] = filtered() && open_matches(path);
  return fd;
}

/* The mode argument of open and openat, present when a file may be made. */
#define MODE_ARG(flags, last)                                             \
  mode_t mode = 0;                                                        \
  if (((flags) & O_CREAT) != 0 || ((flags) & O_TMPFILE) == O_TMPFILE) {   \
    va_list ap;                                                           \
    va_start(ap, last);                                                   \
    mode = (mode_t)va_arg(ap, int);                                       \
    va_end(ap);                                                           \
  }

#define OPEN(name)                                                        \
  int name(const char *path, int flags, ...) {                            \
    MODE_ARG(flags, flags)                                                \
    load();                                                               \
    if (must_fail("open", open_matches(path))) return -1;                 \
    static int (*next)(const char *, int, ...);                           \
    if (next == NULL) next = real(#name);                                 \
    return opened(next(path, flags, mode), path);                         \
  }
OPEN(open)
OPEN(open64)

#define OPENAT(name)                                                      \
  int name(int dir, const char *path, int flags, ...) {                   \
    MODE_ARG(flags, flags)                                                \
    load();                                                               \
    if (must_fail("openat", open_matches(path))) return -1;               \
    static int (*next)(int, const char *, int, ...);                      \
    if (next == NULL) next = real(#name);                                 \
    return opened(next(dir, path, flags, mode), path);                    \
  }
OPENAT(openat)
OPENAT(openat64)

#define MKSTEMP(name)                                                     \
  int name(char *template_name) {                                         \
    load();                                                               \
    if (must_fail("mkstemp", path_matches(template_name))) return -1;     \
    static int (*next)(char *);                                           \
    if (next == NULL) next = real(#name);                                 \
    return opened(next(template_name), template_name);                    \
  }
MKSTEMP(mkstemp)
MKSTEMP(mkstemp64)

int close(int fd) {
  load();
  const int fail = must_fail("close", fd_matches(fd));
  const int saved = errno;
  if (fd >= 0 && fd < kMaxFd) tracked[fd] = 0;
  static int (*next)(int);
  if (next == NULL) next = real("close");
  const int result = next(fd);
  if (!fail) return result;
  errno = saved;
  return -1;
}

/* A call on a descriptor: FD_CALL(result type, kind, name, parameters,
 * arguments), with fd among the parameters. */
#define FD_CALL(type, kind, name, params, args)                           \
  type name params {                                                      \
    load();                                                               \
    if (must_fail(kind, fd_matches(fd))) return (type)-1;                 \
    static type(*next) params;                                            \
    if (next == NULL) next = real(#name);                                 \
    return next args;                                                     \
  }
FD_CALL(ssize_t, "read", read, (int fd, void *buf, size_t count), (fd, buf, count))
FD_CALL(ssize_t, "pread", pread, (int fd, void *buf, size_t count, off_t at), (fd, buf, count, at))
FD_CALL(ssize_t, "pread", pread64, (int fd, void *buf, size_t count, off64_t at), (fd, buf, count, at))
FD_CALL(ssize_t, "write", write, (int fd, const void *buf, size_t count), (fd, buf, count))
FD_CALL(ssize_t, "pwrite", pwrite, (int fd, const void *buf, size_t count, off_t at), (fd, buf, count, at))
FD_CALL(ssize_t, "pwrite", pwrite64, (int fd, const void *buf, size_t count, off64_t at), (fd, buf, count, at))
FD_CALL(off_t, "lseek", lseek, (int fd, off_t offset, int whence), (fd, offset, whence))
FD_CALL(off64_t, "lseek", lseek64, (int fd, off64_t offset, int whence), (fd, offset, whence))
FD_CALL(int, "ftruncate", ftruncate, (int fd, off_t length), (fd, length))
FD_CALL(int, "ftruncate", ftruncate64, (int fd, off64_t length), (fd, length))
FD_CALL(int, "fsync", fsync, (int fd), (fd))
FD_CALL(int, "fdatasync", fdatasync, (int fd), (fd))
FD_CALL(int, "fstat", fstat, (int fd, struct stat *st), (fd, st))
FD_CALL(int, "fstat", fstat64, (int fd, struct stat64 *st), (fd, st))
FD_CALL(int, "fstatfs", fstatfs, (int fd, struct statfs *st), (fd, st))
FD_CALL(int, "fstatfs", fstatfs64, (int fd, struct statfs64 *st), (fd, st))
FD_CALL(int, "flock", flock, (int fd, int operation), (fd, operation))

/* Never fails; only writes down its pause (FAULT_PAUSES). */
int nanosleep(const struct timespec *pause, struct timespec *left) {
  load();
  if (fault.pauses != NULL && pause != NULL)
    put_line(fault.pauses, O_APPEND, (long long)pause->tv_sec * 1000000000 + pause->tv_nsec);
  static int (*next)(const struct timespec *, struct timespec *);
  if (next == NULL) next = real("nanosleep");
  return next(pause, left);
}
