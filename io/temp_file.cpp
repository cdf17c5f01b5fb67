#include "io/temp_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/signal_hold.h"

namespace {

// What every temporary file's name holds before its kind, and the number of
// random letters and digits at its end.
constexpr char kMark[] = "dizscan-";
constexpr std::size_t kRandomLength = 6;
// How many names are tried before giving up.
constexpr int kTries = 100;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool is_alphanumeric(char c) { return std::strchr(kAlphabet, c) != nullptr && c != '\0'; }

// The random end of a name; "" when no random bytes can be had.
std::string random_end() {
  unsigned char bytes[kRandomLength];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  std::string end;
  for (const unsigned char b : bytes) end += kAlphabet[b % (sizeof kAlphabet - 1)];
  return end;
}

}  // namespace

TempFile::~TempFile() { remove(); }

void TempFile::remove() {
  if (!fd_.valid() || kept_) return;
  // No signal between the two: it would leave the file behind.
  const SignalHold hold;
  remove_on_stop(-1, nullptr);
  unlinkat(dir_, name_.c_str(), 0);
}

bool TempFile::create(int dir, const std::string &base, const char *kind, const char *shown, bool fallback) {
  try {
    const char *slash = std::strrchr(shown, '/');
    const std::string shown_dir(shown, slash != nullptr ? static_cast<std::size_t>(slash - shown) + 1 : 0);
    const std::string prefix = "." + base + "." + kMark + kind + "-";
    // The directory as the user named it, without the slash behind it
    // unless that is all there is ("/").
    tried_ = shown_dir.empty() ? "." : shown_dir.substr(0, std::max<std::size_t>(shown_dir.size() - 1, 1));
    return make(dir, prefix, shown_dir + prefix) || (fallback && make_in_temp_dir());
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return false;
  }
}

bool TempFile::move_to_temp_dir() {
  remove();
  fd_.close();
  return make_in_temp_dir();
}

bool TempFile::make_in_temp_dir() {
  const char *dir = std::getenv("TMPDIR");
  const bool named = dir != nullptr && *dir != '\0';
  if (!named) dir = "/tmp";
  try {
    tried_ = dir;
    if (named) tried_ += " (TMPDIR)";
    const std::string prefix = std::string(dir) + "/" + kMark;
    in_temp_dir_ = make(AT_FDCWD, prefix, prefix);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    in_temp_dir_ = false;
  }
  return in_temp_dir_;
}

void TempFile::keep() {
  remove_on_stop(-1, nullptr);
  kept_ = true;
}

bool TempFile::make(int dir, const std::string &prefix, const std::string &shown_prefix) {
  for (int tries = 0; tries < kTries; ++tries) {
    const std::string end = random_end();
    if (end.empty()) return false;
    std::string name = prefix + end;
    // A signal between the file's making and its naming for removal would
    // leave it behind.
    const SignalHold hold;
    Fd made = open_file_at(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
    if (!made.valid()) {
      if (errno == EEXIST) continue;
      return false;
    }
    // 0600 whatever the umask takes away: the next run trusts no other
    // mode, and a copy it cannot trust would leave a half written archive
    // as it is.
    if (fchmod(made.get(), 0600) != 0) {
      const int error = errno;
      unlinkat(dir, name.c_str(), 0);
      errno = error;
      return false;
    }
    fd_ = std::move(made);
    dir_ = dir;
    name_ = std::move(name);
    shown_ = shown_prefix + end;
    remove_on_stop(dir_, name_.c_str());
    return true;
  }
  errno = EEXIST;
  return false;
}

TempKind temp_kind_of(const std::string &name, const std::string &base) {
  const std::string prefix = "." + base + "." + kMark;
  if (!name.starts_with(prefix)) return TempKind::kNone;
  const std::string_view rest = std::string_view(name).substr(prefix.size());
  const auto random = [](std::string_view end) {
    if (end.size() != kRandomLength) return false;
    for (const char c : end)
      if (!is_alphanumeric(c)) return false;
    return true;
  };
  if (random(rest)) return TempKind::kOlder;
  for (const auto &[kind, word] : {std::pair{TempKind::kStrip, "strip-"}, std::pair{TempKind::kAppend, "append-"}})
    if (rest.starts_with(word) && random(rest.substr(std::strlen(word)))) return kind;
  return TempKind::kNone;
}
