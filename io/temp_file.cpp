#include "io/temp_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <unistd.h>

#include "runtime/signals.h"

namespace {

// The end of every temporary file's name; mkstemp fills in the Xs.
constexpr char kTempTail[] = "dizscan-XXXXXX";

}  // namespace

TempFile::~TempFile() { remove(); }

void TempFile::remove() {
  if (!path_ || kept_) return;
  // No signal between the two: it would leave the file behind.
  const SignalHold hold;
  remove_on_stop(nullptr);
  unlink(path_.get());
}

bool TempFile::create(const char *target_path) {
  const char *slash = std::strrchr(target_path, '/');
  const std::size_t dir_len = slash != nullptr ? static_cast<std::size_t>(slash - target_path) + 1 : 0;
  const char *base = target_path + dir_len;
  return make(target_path, dir_len, ".", base, ".") || make_in_temp_dir();
}

bool TempFile::move_to_temp_dir() {
  remove();
  fd_.close();
  path_.reset();
  return make_in_temp_dir();
}

bool TempFile::make_in_temp_dir() {
  const char *dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  in_temp_dir_ = make(dir, std::strlen(dir), "/", "", "");
  return in_temp_dir_;
}

void TempFile::keep() {
  remove_on_stop(nullptr);
  kept_ = true;
}

bool TempFile::make(const char *dir, std::size_t dir_len, const char *separator, const char *stem, const char *dot) {
  const std::size_t sep_len = std::strlen(separator), stem_len = std::strlen(stem), dot_len = std::strlen(dot);
  std::unique_ptr<char[]> name(new (std::nothrow) char[dir_len + sep_len + stem_len + dot_len + sizeof kTempTail]);
  if (!name) {
    errno = ENOMEM;
    return false;
  }
  char *end = name.get();
  for (const auto &[part, len] : {std::pair{dir, dir_len}, {separator, sep_len}, {stem, stem_len}, {dot, dot_len}}) {
    std::memcpy(end, part, len);
    end += len;
  }
  std::memcpy(end, kTempTail, sizeof kTempTail);
  // A signal between the file's making and its naming for removal would
  // leave it behind.
  const SignalHold hold;
  const int fd = mkstemp(name.get());
  if (fd < 0) return false;
  fd_ = Fd(fd);
  path_ = std::move(name);
  remove_on_stop(path_.get());
  return true;
}
