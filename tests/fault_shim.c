/* Fault injection for the end-to-end tests: loaded into the child with
 * LD_PRELOAD, it makes a chosen system call fail. The environment says which:
 *
 *   FAULT_CALL   the call: open (also open64), openat (openat64), mkstemp
 *                (mkstemp64), close, read, pread (pread64), write, pwrite
 *                (pwrite64), lseek (lseek64), ftruncate (ftruncate64), fsync,
 *                fdatasync, fstat (fstat64), fstatfs (fstatfs64), flock,
 *                unlinkat; or several of them separated by commas
 *                ("write,fsync"), whose calls are counted together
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
 *                its path) is exactly this match, in the same way; unlinkat
 *                matches by the name it removes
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
 *                through once it is continued; kill ends the process with
 *                SIGKILL just before the call, after the mark file is made,
 *                as the OOM killer or a power cut would at that point
 *   FAULT_PAUSES when set, a file to which every call of nanosleep adds a
 *                line with the pause it asks for, in nanoseconds, before it
 *                sleeps; the call itself is left alone
 *   FAULT_JOURNAL when set, a file to which every call that changes what a
 *                file system holds adds an entry once it has been made, so
 *                that a test can work out what a power cut at any point
 *                would have left. Each entry is one line, the file's path
 *                last (as /proc/self/fd gives it for a descriptor):
 *                  C PATH          open or openat made the file
 *                  W AT COUNT PATH write or pwrite put COUNT bytes at
 *                                  offset AT; the COUNT bytes follow the
 *                                  line
 *                  T LENGTH PATH   ftruncate
 *                  S PATH          fsync or fdatasync of a file or a
 *                                  directory
 *                  U PATH          unlinkat removed the name
 *                Calls that fail are not written down. Independent of
 *                FAULT_CALL.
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
#include <limits.h>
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
  const char *journal;
  enum { kFail, kStop, kKill } action;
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
  fault.journal = getenv("FAULT_JOURNAL");
  if (fault.journal != NULL && *fault.journal == '\0') fault.journal = NULL;
  s = getenv("FAULT_ACTION");
  fault.action = s == NULL ? kFail : strcmp(s, "stop") == 0 ? kStop : strcmp(s, "kill") == 0 ? kKill : kFail;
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

/* Whether kind is one of the calls that FAULT_CALL lists. */
static int listed(const char *kind) {
  if (fault.call == NULL) return 0;
  const size_t length = strlen(kind);
  for (const char *at = fault.call;;) {
    const char *comma = strchr(at, ',');
    const size_t part = comma != NULL ? (size_t)(comma - at) : strlen(at);
    if (part == length && strncmp(at, kind, length) == 0) return 1;
    if (comma == NULL) return 0;
    at = comma + 1;
  }
}

/* Counts a matching call of the named kind; 1 (errno set) when it must fail. */
static int must_fail(const char *kind, int matches) {
  load();
  if (!listed(kind) || !matches) return 0;
  const long n = ++fault.seen;
  if (n < fault.nth || (fault.times > 0 && n >= fault.nth + fault.times)) return 0;
  /* The process's id, for a test that must reach a grandchild. With
   * FAULT_ONCE only the process that makes the mark acts. */
  if (fault.mark != NULL && put_line(fault.mark, fault.once ? O_EXCL : 0, (long long)getpid()) != 0 && fault.once)
    return 0;
  if (fault.action == kKill) raise(SIGKILL);
  if (fault.action == kStop) {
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

/* The path of the file open at fd (AT_FDCWD: the working directory), as
 * /proc/self/fd gives it; "" when it cannot be had. */
static void path_of(int fd, char *out, size_t size) {
  ssize_t length = -1;
  if (fd == AT_FDCWD) {
    length = getcwd(out, size) != NULL ? (ssize_t)strlen(out) : -1;
  } else {
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    length = readlink(link, out, size - 1);
  }
  out[length > 0 ? length : 0] = '\0';
}

/* Adds an entry to the journal (FAULT_JOURNAL): head, the path and a
 * newline, then count bytes. errno is left as it was. */
static void note(const char *head, const char *path, const void *bytes, size_t count) {
  if (fault.journal == NULL) return;
  const int saved = errno;
  int (*real_open)(const char *, int, ...) = real("open");
  ssize_t (*real_write)(int, const void *, size_t) = real("write");
  const int fd = real_open(fault.journal, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    char line[PATH_MAX + 64];
    int length = snprintf(line, sizeof line, "%s %s\n", head, path);
    if (length < 0 || (size_t)length >= sizeof line) length = (int)sizeof line - 1;
    real_write(fd, line, (size_t)length);
    if (count > 0) real_write(fd, bytes, count);
    ((int (*)(int))real("close"))(fd);
  }
  errno = saved;
}

/* The journal entry of a call on the file open at fd. */
static void note_fd(const char *head, int fd, const void *bytes, size_t count) {
  if (fault.journal == NULL) return;
  char path[PATH_MAX];
  path_of(fd, path, sizeof path);
  note(head, path, bytes, count);
}

/* Whether path exists in the directory open at dir, for the journal's
 * entry of a file that an open makes. */
static int exists_at(int dir, const char *path) {
  struct stat st;
  return fault.journal != NULL && fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

/* An open's result, and its journal entry when it made the file. */
static int opened_new(int fd, const char *path, int flags, int existed) {
  if (fd >= 0 && (flags & O_CREAT) != 0 && !existed) note_fd("C", fd, NULL, 0);
  return opened(fd, path);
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
    const int existed = (flags & O_CREAT) != 0 && exists_at(AT_FDCWD, path); \
    return opened_new(next(path, flags, mode), path, flags, existed);     \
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
    const int existed = (flags & O_CREAT) != 0 && exists_at(dir, path);   \
    return opened_new(next(dir, path, flags, mode), path, flags, existed); \
  }
OPENAT(openat)
OPENAT(openat64)

#define MKSTEMP(name)                                                     \
  int name(char *template_name) {                                         \
    load();                                                               \
    if (must_fail("mkstemp", path_matches(template_name))) return -1;     \
    static int (*next)(char *);                                           \
    if (next == NULL) next = real(#name);                                 \
    return opened_new(next(template_name), template_name, O_CREAT, 0);    \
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
FD_CALL(off_t, "lseek", lseek, (int fd, off_t offset, int whence), (fd, offset, whence))
FD_CALL(off64_t, "lseek", lseek64, (int fd, off64_t offset, int whence), (fd, offset, whence))
FD_CALL(int, "fstat", fstat, (int fd, struct stat *st), (fd, st))
FD_CALL(int, "fstat", fstat64, (int fd, struct stat64 *st), (fd, st))
FD_CALL(int, "fstatfs", fstatfs, (int fd, struct statfs *st), (fd, st))
FD_CALL(int, "fstatfs", fstatfs64, (int fd, struct statfs64 *st), (fd, st))
FD_CALL(int, "flock", flock, (int fd, int operation), (fd, operation))

/* The calls that change a file, written down in the journal once made. */
#define WRITE_CALL(name, offset_type)                                     \
  ssize_t name(int fd, const void *buf, size_t count, offset_type at) {   \
    load();                                                               \
    if (must_fail("pwrite", fd_matches(fd))) return -1;                   \
    static ssize_t (*next)(int, const void *, size_t, offset_type);       \
    if (next == NULL) next = real(#name);                                 \
    const ssize_t put = next(fd, buf, count, at);                         \
    if (put >= 0) {                                                       \
      char head[64];                                                      \
      snprintf(head, sizeof head, "W %lld %zd", (long long)at, put);      \
      note_fd(head, fd, buf, (size_t)put);                                \
    }                                                                     \
    return put;                                                           \
  }
WRITE_CALL(pwrite, off_t)
WRITE_CALL(pwrite64, off64_t)

ssize_t write(int fd, const void *buf, size_t count) {
  load();
  if (must_fail("write", fd_matches(fd))) return -1;
  static ssize_t (*next)(int, const void *, size_t);
  if (next == NULL) next = real("write");
  const int saved = errno;
  const off_t at = fault.journal != NULL ? ((off_t(*)(int, off_t, int))real("lseek"))(fd, 0, SEEK_CUR) : -1;
  errno = saved;
  const ssize_t put = next(fd, buf, count);
  /* A pipe or terminal has no offset: nothing on a file system changes. */
  if (put >= 0 && at >= 0) {
    char head[64];
    snprintf(head, sizeof head, "W %lld %zd", (long long)at, put);
    note_fd(head, fd, buf, (size_t)put);
  }
  return put;
}

#define TRUNCATE_CALL(name, offset_type)                                  \
  int name(int fd, offset_type length) {                                  \
    load();                                                               \
    if (must_fail("ftruncate", fd_matches(fd))) return -1;                \
    static int (*next)(int, offset_type);                                 \
    if (next == NULL) next = real(#name);                                 \
    const int result = next(fd, length);                                  \
    if (result == 0) {                                                    \
      char head[32];                                                      \
      snprintf(head, sizeof head, "T %lld", (long long)length);           \
      note_fd(head, fd, NULL, 0);                                         \
    }                                                                     \
    return result;                                                        \
  }
TRUNCATE_CALL(ftruncate, off_t)
TRUNCATE_CALL(ftruncate64, off64_t)

#define SYNC_CALL(name)                                                   \
  int name(int fd) {                                                      \
    load();                                                               \
    if (must_fail(#name, fd_matches(fd))) return -1;                      \
    static int (*next)(int);                                              \
    if (next == NULL) next = real(#name);                                 \
    const int result = next(fd);                                          \
    if (result == 0) note_fd("S", fd, NULL, 0);                           \
    return result;                                                        \
  }
SYNC_CALL(fsync)
SYNC_CALL(fdatasync)

int unlinkat(int dir, const char *path, int flags) {
  load();
  if (must_fail("unlinkat", open_matches(path))) return -1;
  static int (*next)(int, const char *, int);
  if (next == NULL) next = real("unlinkat");
  char full[PATH_MAX];
  full[0] = '\0';
  if (fault.journal != NULL) {
    if (path[0] != '/') {
      path_of(dir, full, sizeof full);
      strncat(full, "/", sizeof full - strlen(full) - 1);
    }
    strncat(full, path, sizeof full - strlen(full) - 1);
  }
  const int result = next(dir, path, flags);
  if (result == 0) note("U", full, NULL, 0);
  return result;
}

/* Never fails; only writes down its pause (FAULT_PAUSES). */
int nanosleep(const struct timespec *pause, struct timespec *left) {
  load();
  if (fault.pauses != NULL && pause != NULL)
    put_line(fault.pauses, O_APPEND, (long long)pause->tv_sec * 1000000000 + pause->tv_nsec);
  static int (*next)(const struct timespec *, struct timespec *);
  if (next == NULL) next = real("nanosleep");
  return next(pause, left);
}
