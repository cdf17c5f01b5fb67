/*
 * Turns printf-style calls into bytes and hands them to the sink current_sink points at, the
 * stream sink until a SinkScope puts another in its place. The public helpers save errno first,
 * then format through vput, which measures the message and delivers it whole where memory allows.
 * System error reports take their text from the saved number, so formatting and stream calls can't
 * change it. Descriptions take another path: a sink that keeps them gets the bytes, else they go
 * straight to standard output and are flushed piece by piece.
 */
#include "runtime/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "runtime/config.h"
#include "runtime/settings.h"

namespace {

StreamSink stream_sink;
MessageSink *current_sink = &stream_sink;

// Keeps errno across a report, whatever the stream calls do to it.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  // Runs as the helper returns, after its last stream call, so the caller finds errno as it was on
  // entry.
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper &) = delete;
  ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;
  int saved() const { return saved_; }

 private:
  int saved_;
};

std::FILE *stream_of(Channel channel) {
  switch (channel) {
    case Channel::kText: return text;
    case Channel::kOutput: return stdout;
    case Channel::kError: return stderr;
  }
  return stderr;
}

// Formats a message and hands it to the sink in one piece. A message longer
// than the room on the stack gets a buffer of its own; without memory for
// it, what fits is handed on.
[[gnu::format(printf, 2, 0)]] void vput(Channel channel, const char *format, va_list ap) {
  char room[512];
  va_list again;
  // The first vsnprintf uses up ap, so formatting again at full size needs a copy made beforehand.
  va_copy(again, ap);
  const int length = std::vsnprintf(room, sizeof room, format, ap);
  if (length < 0) {
    va_end(again);
    return;
  }
  const auto size = static_cast<std::size_t>(length);
  // The length leaves out the closing NUL: 511 bytes still fit in room, while 512 need a buffer of
  // 513.
  if (size < sizeof room) {
    current_sink->put(channel, std::string_view(room, size));
  } else if (std::unique_ptr<char[]> big(new (std::nothrow) char[size + 1]); big) {
    std::vsnprintf(big.get(), size + 1, format, again);
    current_sink->put(channel, std::string_view(big.get(), size));
  } else {
    // The last byte of room is the NUL, so 511 bytes of the message are handed on.
    current_sink->put(channel, std::string_view(room, sizeof room - 1));
  }
  va_end(again);
}

[[gnu::format(printf, 2, 3)]] void put(Channel channel, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vput(channel, format, ap);
  va_end(ap);
}

void error_text(int error) { put(Channel::kError, "%s\n", std::strerror(error)); }

[[gnu::format(printf, 2, 0)]] void verror_report(int error, const char *format, va_list ap) {
  // The prefix, its colon and the error's text go out as one message.
  char prefix[512];
  va_list again;
  va_copy(again, ap);
  const int length = std::vsnprintf(prefix, sizeof prefix, format, ap);
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof prefix) {
    put(Channel::kError, "%s: %s\n", prefix, std::strerror(error));
  } else {
    // A prefix of 512 bytes or more doesn't fit, so it is formatted afresh from the copy and the
    // sink gets the report in two pieces.
    vput(Channel::kError, format, again);
    put(Channel::kError, ": %s\n", std::strerror(error));
  }
  va_end(again);
}

}  // namespace

void StreamSink::put(Channel channel, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream_of(channel));
}

void StreamSink::flush(Channel channel) { std::fflush(stream_of(channel)); }

MessageSink &message_sink() { return *current_sink; }

// previous_ takes the old sink before the body replaces it. Only a pointer is kept, so the sink
// must outlive the scope, and nested scopes must end in reverse order.
SinkScope::SinkScope(MessageSink &sink) : previous_(current_sink) { current_sink = &sink; }

SinkScope::~SinkScope() { current_sink = previous_; }

void msg(const char *format, ...) {
  const ErrnoKeeper error;
  va_list ap;
  va_start(ap, format);
  vput(Channel::kText, format, ap);
  va_end(ap);
}

void out_msg(const char *format, ...) {
  const ErrnoKeeper error;
  va_list ap;
  va_start(ap, format);
  vput(Channel::kOutput, format, ap);
  va_end(ap);
}

void err_msg(const char *format, ...) {
  const ErrnoKeeper error;
  va_list ap;
  va_start(ap, format);
  vput(Channel::kError, format, ap);
  va_end(ap);
}

void err_bytes(std::string_view bytes) {
  const ErrnoKeeper error;
  current_sink->put(Channel::kError, bytes);
}

void sys_error(const char *prefix) {
  const ErrnoKeeper error;
  if (prefix[0] != '\0')
    put(Channel::kError, "%s: %s\n", prefix, std::strerror(error.saved()));
  else
    error_text(error.saved());
}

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
  vput(Channel::kText, format, ap);
  va_end(ap);
  current_sink->flush(Channel::kText);
  error_text(error.saved());
}

void report_desc_cut(const char *name) {
  // Tells the sink apart from the message, so a report can mark the cut without reading the text.
  current_sink->truncated_description();
  err_msg("%s: the description is longer than %s; the rest was not shown.\n", name, DIZSCAN_DESC_LIMIT_TEXT);
}

void flush_text() { current_sink->flush(Channel::kText); }

void flush_errors() { current_sink->flush(Channel::kError); }

bool flush_stdout() {
  if (std::fflush(stdout) == 0) return true;
  sys_error("Failed to write to standard output");
  return false;
}

bool show_description(std::string_view bytes) {
  if (current_sink->keeps_description()) {
    current_sink->description(bytes);
    return true;
  }
  // A short count means the write failed; an empty piece compares 0 with 0 and goes on to the
  // flush.
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
    sys_error("Failed to write to standard output");
    return false;
  }
  return flush_stdout();
}
