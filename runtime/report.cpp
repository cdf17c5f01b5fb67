#include "runtime/report.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include <sys/types.h>
#include <unistd.h>

#include "io/fd.h"
#include "runtime/config.h"
#include "runtime/settings.h"

namespace {

StreamSink stream_sink;
MessageSink *current_sink = &stream_sink;
// What converts the description shown on standard output, or null for its
// bytes.
DescriptionInUtf8 *shown_in_utf8 = nullptr;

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

bool is_escaped(unsigned char b) { return b < 0x20 || b == 0x7F; }

// Whether a name is shown escaped: it holds a byte below 0x20 or DEL.
bool needs_escape(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return is_escaped(static_cast<unsigned char>(c)); });
}

// Hands the escaped form of name to put, piece by piece.
template <typename Put>
void escape(std::string_view name, Put put) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;  // the first byte not yet handed on
  for (std::size_t at = 0; at < name.size(); ++at) {
    const auto b = static_cast<unsigned char>(name[at]);
    if (!is_escaped(b) && b != '\\') continue;
    put(name.substr(plain, at - plain));
    plain = at + 1;
    if (b == '\\') {
      put("\\\\");
    } else if (b == 0x1B) {
      put("\\e");
    } else {
      const char shown[] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
      put(std::string_view(shown, sizeof shown));
    }
  }
  put(name.substr(plain));
}

std::size_t escaped_length(std::string_view name) {
  std::size_t length = 0;
  escape(name, [&](std::string_view piece) { length += piece.size(); });
  return length;
}

// A message being put together: on the stack while it fits, else in a
// buffer of its own; without memory for that, what fits is kept.
class Message {
 public:
  Message() = default;
  Message(const Message &) = delete;
  Message &operator=(const Message &) = delete;

  std::string_view view() const { return {data_, size_}; }

  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!reserve(bytes.size())) bytes = bytes.substr(0, capacity_ - 1 - size_);
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }

  void append_spaces(std::size_t count) {
    static constexpr std::string_view kSpaces = "                ";
    while (count > 0) {
      const std::size_t piece = std::min(count, kSpaces.size());
      append(kSpaces.substr(0, piece));
      count -= piece;
    }
  }

  // Appends what directive, a format of one conversion cut from a format
  // that the compiler checked against the same arguments, makes of them.
  void convert(const char *directive, ...) {
    va_list ap, again;
    va_start(ap, directive);
    va_copy(again, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int length = std::vsnprintf(data_ + size_, capacity_ - size_, directive, ap);
    if (length >= 0) {
      const auto n = static_cast<std::size_t>(length);
      if (size_ + n < capacity_) {
        size_ += n;
      } else if (reserve(n)) {
        std::vsnprintf(data_ + size_, capacity_ - size_, directive, again);
        size_ += n;
      } else {
        size_ = capacity_ - 1;  // vsnprintf wrote what fits
      }
    }
#pragma GCC diagnostic pop
    va_end(again);
    va_end(ap);
  }

  // Appends the message that format makes of its arguments, as vsnprintf
  // would, but each string argument without a precision that holds a byte
  // to escape as shown_name shows it. It reads the conversions of the C
  // standard and their length modifiers, and %m, but not %n or argument
  // numbers ("%1$s"): the compiler checks every format of the program
  // against its arguments, and none holds another.
  [[gnu::format(printf, 2, 0)]] void format(const char *format, va_list ap);

 private:
  // Makes room for more bytes and a NUL behind them; false when memory for
  // that ran out.
  bool reserve(std::size_t more) {
    if (size_ + more < capacity_) return true;
    const std::size_t capacity = std::max(2 * capacity_, size_ + more + 1);
    char *bigger = new (std::nothrow) char[capacity];
    if (bigger == nullptr) return false;
    std::memcpy(bigger, data_, size_);
    big_.reset(bigger);
    data_ = bigger;
    capacity_ = capacity;
    return true;
  }

  char room_[512];
  std::unique_ptr<char[]> big_;
  char *data_ = room_;
  std::size_t size_ = 0;
  std::size_t capacity_ = sizeof room_;
};

// One conversion of a format, as Message::format reads it.
struct Conversion {
  char directive[64];     // its text, "%" to the letter, as a format of its own
  int stars[2] = {0, 0};  // the width and precision given as arguments ('*')
  int star_count = 0;
  int width = 0;  // the field's width, negative when it is left-justified
  bool precision = false;

  // Appends what directive makes of value, after the arguments of its stars.
  template <typename T>
  void apply(Message &out, T value) const {
    switch (star_count) {
      case 0: out.convert(directive, value); break;
      case 1: out.convert(directive, stars[0], value); break;
      default: out.convert(directive, stars[0], stars[1], value); break;
    }
  }

  // A string: without a precision and holding a byte to escape, escaped
  // and padded to the field's width; otherwise as printf writes it.
  void apply_string(Message &out, const char *value) const {
    if (value == nullptr || precision || !needs_escape(value)) {
      apply(out, value);
      return;
    }
    const std::size_t length = escaped_length(value);
    const std::size_t field = width < 0 ? 0u - static_cast<std::size_t>(width) : static_cast<std::size_t>(width);
    const std::size_t pad = field > length ? field - length : 0;
    if (width > 0) out.append_spaces(pad);
    escape(value, [&](std::string_view piece) { out.append(piece); });
    if (width < 0) out.append_spaces(pad);
  }
};

void Message::format(const char *format, va_list ap) {
  const char *at = format;
  while (*at != '\0') {
    const char *percent = std::strchr(at, '%');
    if (percent == nullptr) {
      append(at);
      return;
    }
    append(std::string_view(at, static_cast<std::size_t>(percent - at)));
    if (percent[1] == '%') {
      append("%");
      at = percent + 2;
      continue;
    }
    // Flags, width, precision and length, then the conversion's letter.
    Conversion c;
    const char *p = percent + 1;
    bool left = false;
    for (; *p != '\0' && std::strchr("-+ #0'I", *p) != nullptr; ++p) left = left || *p == '-';
    if (*p == '*') {
      c.width = c.stars[c.star_count++] = va_arg(ap, int);
      ++p;
    } else {
      for (; *p >= '0' && *p <= '9'; ++p) c.width = std::min(c.width * 10 + (*p - '0'), 1 << 20);
    }
    if (left && c.width > 0) c.width = -c.width;
    c.precision = *p == '.';
    if (c.precision) {
      ++p;
      if (*p == '*') {
        c.stars[c.star_count++] = va_arg(ap, int);
        ++p;
      }
      p += std::strspn(p, "0123456789");
    }
    const char *modifier_start = p;
    p += std::strspn(p, "hlqLjzZt");
    const std::string_view modifier(modifier_start, static_cast<std::size_t>(p - modifier_start));
    const auto directive_length = static_cast<std::size_t>(p - percent) + 1;
    if (*p == '\0' || std::strchr("diouxXcspeEfFgGaAm", *p) == nullptr || directive_length >= sizeof c.directive) {
      // No conversion that a format of the program holds: the rest goes
      // out as it stands.
      append(percent);
      return;
    }
    std::memcpy(c.directive, percent, directive_length);
    c.directive[directive_length] = '\0';
    at = p + 1;
    const bool is_long = modifier == "l";
    const bool is_long_long = modifier == "ll" || modifier == "q" || modifier == "L";
    const bool is_size = modifier == "z" || modifier == "Z";
    switch (*p) {
      case 'd':
      case 'i':
        if (is_long) c.apply(*this, va_arg(ap, long));
        else if (is_long_long) c.apply(*this, va_arg(ap, long long));
        else if (modifier == "j") c.apply(*this, va_arg(ap, std::intmax_t));
        else if (is_size) c.apply(*this, va_arg(ap, ssize_t));
        else if (modifier == "t") c.apply(*this, va_arg(ap, std::ptrdiff_t));
        else c.apply(*this, va_arg(ap, int));  // hh and h too, promoted to int
        break;
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        if (is_long) c.apply(*this, va_arg(ap, unsigned long));
        else if (is_long_long) c.apply(*this, va_arg(ap, unsigned long long));
        else if (modifier == "j") c.apply(*this, va_arg(ap, std::uintmax_t));
        else if (is_size) c.apply(*this, va_arg(ap, std::size_t));
        else if (modifier == "t") c.apply(*this, va_arg(ap, std::ptrdiff_t));
        else c.apply(*this, va_arg(ap, unsigned));
        break;
      case 'c':
        if (is_long) c.apply(*this, va_arg(ap, wint_t));
        else c.apply(*this, va_arg(ap, int));
        break;
      case 's':
        if (is_long) c.apply(*this, va_arg(ap, const wchar_t *));
        else c.apply_string(*this, va_arg(ap, const char *));
        break;
      case 'p':
        c.apply(*this, va_arg(ap, void *));
        break;
      case 'm':
        // The text for errno, which takes no argument.
        c.apply(*this, 0);
        break;
      default:  // the floating-point conversions
        if (modifier == "L") c.apply(*this, va_arg(ap, long double));
        else c.apply(*this, va_arg(ap, double));
        break;
    }
  }
}

// Formats a message, with tail behind it as it is, and hands it to the sink
// in one piece.
[[gnu::format(printf, 3, 0)]] void vput(Channel channel, std::string_view tail, const char *format, va_list ap) {
  Message message;
  message.format(format, ap);
  message.append(tail);
  current_sink->put(channel, message.view());
}

// The text for the error number error and a newline, behind separator: the
// end of a system error report.
class ErrorTail {
 public:
  ErrorTail(const char *separator, int error) {
    const int length = std::snprintf(text_, sizeof text_, "%s%s\n", separator, std::strerror(error));
    length_ = length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof text_ - 1);
  }
  std::string_view view() const { return {text_, length_}; }

 private:
  char text_[256];
  std::size_t length_;
};

void error_text(int error) { current_sink->put(Channel::kError, ErrorTail("", error).view()); }

// The message, its colon and the error's text go out as one report.
[[gnu::format(printf, 2, 0)]] void verror_report(int error, const char *format, va_list ap) {
  vput(Channel::kError, ErrorTail(": ", error).view(), format, ap);
}

}  // namespace

std::FILE *stream_of(Channel channel) {
  switch (channel) {
    case Channel::kText: return text;
    case Channel::kOutput: return stdout;
    case Channel::kError: return stderr;
  }
  return stderr;
}

void StreamSink::put(Channel channel, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream_of(channel));
}

void StreamSink::flush(Channel channel) { std::fflush(stream_of(channel)); }

std::string shown_name(std::string_view name) {
  if (!needs_escape(name)) return std::string(name);
  std::string shown;
  shown.reserve(escaped_length(name));
  escape(name, [&](std::string_view piece) { shown.append(piece); });
  return shown;
}

MessageSink &message_sink() { return *current_sink; }

// previous_ takes the old sink before the body replaces it. Only a pointer is kept, so the sink
// must outlive the scope, and nested scopes must end in reverse order.
SinkScope::SinkScope(MessageSink &sink) : previous_(current_sink) { current_sink = &sink; }

SinkScope::~SinkScope() { current_sink = previous_; }

void msg(const char *format, ...) {
  const ErrnoKeeper error;
  va_list ap;
  va_start(ap, format);
  vput(Channel::kText, {}, format, ap);
  va_end(ap);
}

void out_msg(const char *format, ...) {
  const ErrnoKeeper error;
  va_list ap;
  va_start(ap, format);
  vput(Channel::kOutput, {}, format, ap);
  va_end(ap);
}

void err_msg(const char *format, ...) {
  const ErrnoKeeper error;
  va_list ap;
  va_start(ap, format);
  vput(Channel::kError, {}, format, ap);
  va_end(ap);
}

void err_bytes(std::string_view bytes) {
  const ErrnoKeeper error;
  current_sink->put(Channel::kError, bytes);
}

void sys_error(const char *prefix) {
  const ErrnoKeeper error;
  if (prefix[0] == '\0') {
    error_text(error.saved());
    return;
  }
  Message report;
  report.append(prefix);
  report.append(ErrorTail(": ", error.saved()).view());
  current_sink->put(Channel::kError, report.view());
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
  vput(Channel::kText, {}, format, ap);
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

bool flush_stdout() { return current_sink->flush_output(); }

bool MessageSink::flush_output() {
  if (std::fflush(stdout) == 0) return true;
  sys_error("Failed to write to standard output");
  return false;
}

bool MessageSink::save_description(std::string_view bytes, bool (*write)(std::string_view)) { return write(bytes); }

bool MessageSink::report_line(std::string_view line) {
  // stdio's buffer would cut a long line into pieces of its size.
  if (write_full(STDOUT_FILENO, line.data(), line.size()) == line.size()) return true;
  sys_error("Failed to write to standard output");
  return false;
}

bool MessageSink::description(std::string_view bytes) {
  if (!write_description(bytes)) {
    sys_error("Failed to write to standard output");
    return false;
  }
  return flush_stdout();
}

bool write_description(std::string_view bytes) {
  if (shown_in_utf8 == nullptr) return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
  shown_in_utf8->write(bytes, false);
  if (shown_in_utf8->write_error_ == 0) return true;
  errno = shown_in_utf8->write_error_;
  return false;
}

DescriptionInUtf8::DescriptionInUtf8(const char *charset) : previous_(shown_in_utf8) {
  if (charset != nullptr && decoder_.open(charset)) shown_in_utf8 = this;
}

DescriptionInUtf8::~DescriptionInUtf8() {
  if (shown_in_utf8 == this) shown_in_utf8 = previous_;
}

bool DescriptionInUtf8::write(std::string_view bytes, bool at_end) {
  bool wrote = false;
  const Utf8Pieces put = [&](std::string_view utf8) {
    wrote = true;
    if (write_error_ == 0 && std::fwrite(utf8.data(), 1, utf8.size(), stdout) != utf8.size())
      write_error_ = errno != 0 ? errno : EIO;
  };
  if (at_end)
    decoder_.finish(put);
  else
    decoder_.decode(bytes, put);
  return wrote;
}

bool DescriptionInUtf8::finish() {
  if (shown_in_utf8 != this || write_error_ != 0 || !write({}, true)) return true;
  if (write_error_ != 0) {
    errno = write_error_;
    sys_error("Failed to write to standard output");
    return false;
  }
  return flush_stdout();
}

bool show_description(std::string_view bytes) { return current_sink->description(bytes); }
