#include "cli/progress.h"

#include <cstdio>

#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/fd.h"
#include "runtime/signals.h"

namespace {

// The run must have taken this long before the line is shown, and the line
// is drawn at most once in each pause.
constexpr std::chrono::seconds kFirstShown{2};
constexpr std::chrono::milliseconds kPause{100};

// A carriage return and an erase to the end of the line.
constexpr std::string_view kErase = "\r\033[K";

// Whether the descriptors a and b are one terminal.
bool same_terminal(int a, int b) {
  struct stat sa, sb;
  return isatty(a) && isatty(b) && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISCHR(sa.st_mode) &&
         S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

}  // namespace

void GuardedSink::put(Channel channel, std::string_view bytes) {
  std::FILE *stream = stream_of(channel);
  progress_.before(stream);
  progress_.wrote(stream, bytes);
  streams_.put(channel, bytes);
}

bool GuardedSink::description(std::string_view bytes) {
  progress_.before(stdout);
  progress_.wrote(stdout, bytes);
  return MessageSink::description(bytes);
}

bool GuardedSink::save_description(std::string_view bytes, bool (*write)(std::string_view)) {
  // The bytes go to standard output first; what write says of a failure
  // comes through put, after them.
  progress_.before(stdout);
  progress_.wrote(stdout, bytes);
  return MessageSink::save_description(bytes, write);
}

bool GuardedSink::report_line(std::string_view line) {
  progress_.before(stdout);
  progress_.wrote(stdout, line);
  return MessageSink::report_line(line);
}

Progress::Progress(std::size_t names, const Options &options) : total_(names) {
  // -a asks at the terminal, and its prompts would be overwritten.
  enabled_ = names > 1 && !options.ask_for_desc && isatty(STDERR_FILENO);
  stdout_too_ = enabled_ && same_terminal(STDOUT_FILENO, STDERR_FILENO);
}

bool Progress::on_terminal(std::FILE *stream) const {
  const int fd = fileno(stream);
  return fd == STDERR_FILENO || (fd == STDOUT_FILENO && stdout_too_);
}

void Progress::before(std::FILE *stream) {
  if (drawn_ && on_terminal(stream)) erase();
}

void Progress::wrote(std::FILE *stream, std::string_view bytes) {
  if (!enabled_ || bytes.empty() || !on_terminal(stream)) return;
  written_ = true;
  if (fileno(stream) == STDOUT_FILENO) {
    last_out_ = bytes.back();
    out_last_ = true;
  } else {
    last_err_ = bytes.back();
    // Bytes still in standard output's buffer reach the terminal after
    // these, whenever they are flushed.
    out_last_ = stdout_too_ && __fpending(stdout) > 0;
  }
}

bool Progress::at_line_start() const { return !written_ || (out_last_ ? last_out_ : last_err_) == '\n'; }

void Progress::name_done(bool failed) {
  ++done_;
  if (failed) ++failed_;
  tick();
}

void Progress::tick() {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  if (now - start_ <= kFirstShown || now - drawn_at_ < kPause) return;
  std::string counts = std::to_string(done_) + " of " + std::to_string(total_) + " names done, ";
  counts += std::to_string(failed_) + " failed";
  if (drawn_ && counts == shown_) return;
  // What standard output holds reaches the terminal first, so that the line
  // comes after it.
  if (stdout_too_) std::fflush(stdout);
  if (!at_line_start()) return;
  // Cut to the terminal's width: a line that wraps could not be erased.
  std::string drawn = std::string(kErase) + counts;
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && counts.size() >= size.ws_col)
    drawn.resize(kErase.size() + size.ws_col - 1u);
  if (write_full(STDERR_FILENO, drawn.data(), drawn.size()) != drawn.size()) {
    // A terminal that cannot be written to gets no more lines.
    enabled_ = false;
    return;
  }
  drawn_ = true;
  progress_line_drawn(true);
  drawn_at_ = now;
  shown_ = std::move(counts);
}

void Progress::erase() {
  drawn_ = false;
  progress_line_drawn(false);
  (void)!write_full(STDERR_FILENO, kErase.data(), kErase.size());
}

void Progress::finish() {
  if (drawn_) erase();
  enabled_ = false;
}
