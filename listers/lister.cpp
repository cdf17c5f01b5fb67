#include "listers/lister.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include <unistd.h>

#include "runtime/config.h"
#include "runtime/names.h"
#include "runtime/report.h"
#include "runtime/settings.h"

const ListerEntry format[] = {
    {".lha", {DIZSCAN_LHA, "p", "\"${FILENAME}\"", "FILE_ID.DIZ", "file_id.diz"}},
    {".zip", {DIZSCAN_UNZIP, "-p", "\"$FILENAME\"", "FILE_ID.DIZ", "file_id.diz"}},
    {".lzh", {DIZSCAN_LHA, "p", "\"${FILENAME}\"", "FILE_ID.DIZ", "file_id.diz"}},
    {},
};

namespace {

// Info-ZIP's unzip takes an archive name holding '[', '*' or '?' as a
// pattern: it opens the directory part as written and reads every entry of
// it that the last part matches, and in the pattern '\' escapes the next
// character. So "a[1].zip" would open "a1.zip". Written as one-character
// classes, [[] [*] [?] and [\\] (the backslash escaped in turn), these four
// characters of the last part match only themselves, and the pattern names
// exactly the file. A name without '[', '*' or '?' is no pattern to unzip
// and is opened as it stands, backslashes included. lhasa's lha opens its
// archive name as it stands, so it needs none of this.
void escape_for_unzip(std::string &value) {
  if (value.find_first_of("[*?") == std::string::npos) return;
  const std::size_t slash = value.rfind('/');
  const std::size_t last = slash == std::string::npos ? 0 : slash + 1;
  std::string escaped = value.substr(0, last);
  for (std::size_t i = last; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '[' || c == '*' || c == '?') {
      escaped += '[';
      escaped += c;
      escaped += ']';
    } else if (c == '\\') {
      escaped += "[\\\\]";
    } else {
      escaped += c;
    }
  }
  value = std::move(escaped);
}

// unzip is the one extractor that reads its archive name as a pattern.
bool reads_patterns(const ListerEntry &entry) { return std::strcmp(entry.words[0], DIZSCAN_UNZIP) == 0; }

// Copies one piece of the extractor's output to standard output at once.
// Returns 1, or 0 after reporting a failed write.
int put_piece(const char *piece, std::size_t count) {
  if (std::fwrite(piece, 1, count, stdout) != count) {
    sys_error("Failed to write to standard output");
    note_failure();
    return 0;
  }
  return flush_stdout();
}

// Relays everything the command writes until it closes its output. A failed
// write ends the relay; closing the pipe then ends the extractor's writes.
void relay(int fd) {
  char piece[4096];
  for (;;) {
    const ssize_t got = read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    if (!put_piece(piece, static_cast<std::size_t>(got))) return;
  }
}

// pclose waits for the command to end; its status is not looked at.
struct PipeCloser {
  void operator()(FILE *pipe) const { pclose(pipe); }
};
using Pipe = std::unique_ptr<FILE, PipeCloser>;

void run_entry(const ListerEntry &entry, const char *name) {
  const std::string value = filename_value(entry, name);
  const std::string command = build_command(entry);
  if (value.empty() || command.empty()) return;
  if (setenv("FILENAME", value.c_str(), 1) != 0) return;
  // Whatever is pending goes out first, so the extractor's output lands
  // after it even when both streams reach one pipe.
  if (!flush_stdout()) return;
  if (text != stdout) std::fflush(text);
  Pipe pipe(popen(command.c_str(), "r"));
  if (!pipe) return;
  relay(fileno(pipe.get()));
}

}  // namespace

std::string build_command(const ListerEntry &entry) {
  try {
    std::string command;
    for (const char *const *word = entry.words; word != std::end(entry.words) && *word != nullptr; ++word) {
      command += *word;
      command += "  ";
    }
    return command;
  } catch (const std::bad_alloc &) {
    return {};
  }
}

std::string filename_value(const ListerEntry &entry, const char *name) {
  try {
    std::string value = name[0] == '-' ? std::string("./") + name : std::string(name);
    if (reads_patterns(entry)) escape_for_unzip(value);
    return value;
  } catch (const std::bad_alloc &) {
    return {};
  }
}

void list_file(const char *name) {
  for (const ListerEntry *entry = format; entry->suffix != nullptr; ++entry) {
    if (!cmptail(name, entry->suffix)) continue;
    run_entry(*entry, name);
  }
}
