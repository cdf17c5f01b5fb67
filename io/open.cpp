#include "io/open.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// The most symbolic links one name may pass through, as the kernel allows.
constexpr int kMaxLinks = 40;

// The file systems whose files are made up by the kernel as they are read:
// such a file may look regular and empty and still block, drain a log or
// act when it is opened or read.
constexpr long kPseudoFileSystems[] = {
    0x9fa0,      // proc
    0x62656572,  // sysfs
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x27e0eb,    // cgroup
    0x63677270,  // cgroup2
    0xcafe4a11,  // bpf
    0x6165676c,  // pstore
    0xde5e81e4,  // efivarfs
    0x62656570,  // configfs
};

// How the walk of a name ended.
enum class Walk {
  kFound,        // the name's last component is open
  kFailed,       // a system call failed, errno says why
  kForeignLink,  // a symbolic link owned by another user is on the way
  kLastLink,     // the last component is a symbolic link, not to be followed
};

// Looks name up one component at a time: each is opened with O_PATH and
// O_NOFOLLOW in the directory open before it. A symbolic link is read
// through its own descriptor and followed from its directory when it is
// owned by root or the effective user, and, as the last component, only
// with follow_last. On kFound, found holds the last component and st its
// status, and dir_found and base the directory it was found in (O_PATH)
// and its name there.
Walk walk(const char *name, bool follow_last, Fd &found, struct stat &st, Fd &dir_found, std::string &base) {
  try {
    std::string pending = name;  // what is still to be looked up
    std::size_t at = 0;          // where in pending it starts
    Fd dir_fd;                   // the directory reached; none: the working one
    int dir = AT_FDCWD;
    int links = 0;
    const auto enter = [&](Fd next) {
      dir_fd = std::move(next);
      dir = dir_fd.get();
    };
    if (pending.starts_with('/')) {
      enter(open_file("/", O_PATH | O_DIRECTORY));
      if (dir < 0) return Walk::kFailed;
    }
    for (;;) {
      at = pending.find_first_not_of('/', at);
      if (at == std::string::npos) {
        // The name ends in a directory ("/", "dir/").
        found = dir_fd.valid() ? std::move(dir_fd) : open_file(".", O_PATH | O_DIRECTORY);
        return found.valid() && fstat(found.get(), &st) == 0 ? Walk::kFound : Walk::kFailed;
      }
      const std::size_t end = std::min(pending.find('/', at), pending.size());
      const bool last = pending.find_first_not_of('/', end) == std::string::npos;
      Fd next = open_file_at(dir, pending.substr(at, end - at).c_str(), O_PATH | O_NOFOLLOW);
      if (!next.valid() || fstat(next.get(), &st) != 0) return Walk::kFailed;
      if (!S_ISLNK(st.st_mode)) {
        if (last) {
          found = std::move(next);
          base = pending.substr(at, end - at);
          dir_found = dir_fd.valid() ? std::move(dir_fd) : open_file(".", O_PATH | O_DIRECTORY);
          return dir_found.valid() ? Walk::kFound : Walk::kFailed;
        }
        // Anything but a directory fails as the next component is opened in it.
        enter(std::move(next));
        at = end;
        continue;
      }
      if (last && !follow_last) return Walk::kLastLink;
      if (st.st_uid != 0 && st.st_uid != geteuid()) return Walk::kForeignLink;
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return Walk::kFailed;
      }
      char target[PATH_MAX];
      const ssize_t length = readlinkat(next.get(), "", target, sizeof target);
      if (length < 0) return Walk::kFailed;
      if (length == 0 || static_cast<std::size_t>(length) == sizeof target) {
        errno = length == 0 ? ENOENT : ENAMETOOLONG;
        return Walk::kFailed;
      }
      // The link's target takes its place, looked up from the link's
      // directory, or from the root when it is absolute.
      pending = std::string(target, static_cast<std::size_t>(length)) + pending.substr(end);
      at = 0;
      if (target[0] == '/') {
        enter(open_file("/", O_PATH | O_DIRECTORY));
        if (dir < 0) return Walk::kFailed;
      }
    }
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return Walk::kFailed;
  }
}

// Whether the file open at fd lies on a pseudo file system. False with errno
// set when that cannot be told.
bool on_pseudo_file_system(int fd, bool &pseudo) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  pseudo = false;
  for (const long magic : kPseudoFileSystems) pseudo = pseudo || fs.f_type == magic;
  return true;
}

// Opens the file whose O_PATH descriptor is path with flags, through
// /proc/self/fd, waiting for a lease through waits. Without /proc that fails
// with ENOENT.
Fd reopen(const Fd &path, int flags, LockWaiter &waits) {
  char link[sizeof "/proc/self/fd/" + 3 * sizeof(int)];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", path.get());
  return waits.open(link, flags | O_NOCTTY);
}

}  // namespace

InputFile open_input(const char *name, Purpose purpose, LockWaiter &waits) {
  // No file, for the reason given.
  const auto failed = [](OpenFailure failure, int error = 0) {
    InputFile none;
    none.failure = failure;
    none.error = error;
    return none;
  };
  InputFile file;
  switch (walk(name, purpose == Purpose::kRead, file.path, file.st, file.dir, file.base)) {
    case Walk::kFound:
      break;
    case Walk::kFailed:
      return failed(OpenFailure::kSystem, errno);
    case Walk::kForeignLink:
      return failed(OpenFailure::kForeignLink);
    case Walk::kLastLink:
      return failed(OpenFailure::kLastLink);
  }
  if (S_ISDIR(file.st.st_mode)) return failed(OpenFailure::kSystem, EISDIR);
  bool pseudo = false;
  if (S_ISREG(file.st.st_mode) && !on_pseudo_file_system(file.path.get(), pseudo))
    return failed(OpenFailure::kSystem, errno);
  if (!S_ISREG(file.st.st_mode) || pseudo) return failed(OpenFailure::kNotRegular);
  file.read = reopen(file.path, O_RDONLY, waits);
  if (!file.read.valid()) {
    if (errno == EWOULDBLOCK) return failed(OpenFailure::kLeased);
    if (errno == ENOENT) return failed(OpenFailure::kNoProc);
    return failed(OpenFailure::kSystem, errno);
  }
  return file;
}

Fd open_to_peek(const char *name) {
  Fd path, dir;
  struct stat st;
  std::string base;
  bool pseudo = true;
  if (walk(name, true, path, st, dir, base) != Walk::kFound || !S_ISREG(st.st_mode) ||
      !on_pseudo_file_system(path.get(), pseudo) || pseudo)
    return {};
  char link[sizeof "/proc/self/fd/" + 3 * sizeof(int)];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", path.get());
  return open_file(link, O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

Fd open_same_for_writing(const InputFile &file, LockWaiter &waits) { return reopen(file.path, O_RDWR, waits); }

Fd open_output(const char *name, LockWaiter &waits) {
  // A file made between the look and the creation is looked at once more.
  for (int look = 0; look < 2; ++look) {
    const Fd found = open_file_at(AT_FDCWD, name, O_PATH | O_NOFOLLOW);
    if (found.valid()) {
      struct stat st;
      bool pseudo = true;
      if (fstat(found.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
          !on_pseudo_file_system(found.get(), pseudo) || pseudo)
        return {};
      return reopen(found, O_WRONLY, waits);
    }
    if (errno != ENOENT) return {};
    // A file made here cannot be leased yet, but it is opened as any other.
    Fd made = waits.open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0666);
    if (made.valid() || errno != EEXIST) return made;
  }
  return {};
}
