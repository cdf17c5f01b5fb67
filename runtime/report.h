// Reporting: every message and system error report goes through these.
//
// Program messages go to text (standard output, or standard error with -s);
// system error reports go to standard error, as perror prints them: a prefix,
// a colon and a space, the text for errno, and a newline. Each helper reads
// errno on entry and leaves it as it was, so a caller may report and then
// still act on the error.
//
// Every byte of a report reaches its stream through the message sink of the
// name being handled; the command line sets one for each name.
//
// No name drives the terminal a message reaches: each string argument of a
// message (%s) is a name (of a file, of a member, a word read from an
// archive) or a word of the program's own, and is shown as shown_name gives
// it. Bytes that go out as they are, such as the start of a file that is no
// archive or a text typed in, are given with a precision (%.*s).
//
// Results of internal helpers throughout are bool, true when the step
// worked; a handler of one name gives a Result (runtime/result.h); the
// functions the program's design names by their own result keep it
// (check_dms 1/0, dizpack 0/1, cmptail 1/0).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "runtime/text.h"

// The streams a message is meant for.
enum class Channel {
  kText,    // program messages: text
  kOutput,  // the few messages that always go to standard output
  kError,   // standard error
};

// The stream that a channel stands for: text, standard output or standard
// error.
std::FILE *stream_of(Channel channel);

// Where the messages about one name go.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // The bytes of a message, or of a part of one, meant for channel.
  virtual void put(Channel channel, std::string_view bytes) = 0;
  // Makes what the channel holds reach its stream now.
  virtual void flush(Channel channel) = 0;
  // A piece of the description, as it comes: written to standard output and
  // flushed there, unless the sink keeps the description for a report.
  // False after the system error report "Failed to write to standard
  // output". The command line sets a sink that keeps it under --json alone,
  // so a part that does more with a description than show it (the DMS
  // display also writes file_id.diz) decides by the options, never by
  // asking the sink.
  virtual bool description(std::string_view bytes);
  // The description of a DMS archive, to be saved as file_id.diz and shown
  // on standard output: write does both (the DMS display's own writer, with
  // its messages) and says whether it could. The sink calls it now; a sink
  // that hands a name's output on to be written in the order of the names
  // (a worker of --jobs) keeps the bytes instead, and the process that
  // writes them calls write then.
  virtual bool save_description(std::string_view bytes, bool (*write)(std::string_view));
  // Flushes standard output (flush_stdout below): false after the system
  // error report "Failed to write to standard output".
  virtual bool flush_output();
  // A line of the report (--json), with its newline: written to standard
  // output in one write, so that the lines of runs that share it stay
  // whole. False after the system error report "Failed to write to
  // standard output".
  virtual bool report_line(std::string_view line);

  // Whether the description that reaches standard output through this sink
  // is converted where it is handled (DescriptionInUtf8), or later by
  // whoever writes what the sink kept; shown_in then tells the charset to
  // convert it from.
  virtual bool converts_descriptions() const { return true; }
  virtual void shown_in(const char *) {}

  // What a machine-read report says of the name beside its messages; the
  // streams have no use for it.
  // The file as it was opened for its handling.
  virtual void opened(const struct stat &) {}
  // The path, as the archive stores it, of a member whose bytes make up the
  // description, one call for each in the order they were read; a member
  // named is a description found, even an empty one.
  virtual void description_member(std::string_view) {}
  // The description record is packed, so its text cannot be shown.
  virtual void packed_description() {}
  // The bound cut the description short.
  virtual void truncated_description() {}
  // The banners that stripping found.
  virtual void stripped(int, int, int) {}
  // What became of an interrupted rewrite found beside the archive:
  // "strip-finished", "strip-undone", "append-kept" or "append-undone".
  virtual void recovered(const char *) {}
};

// A name as messages show it. A name that holds a byte below 0x20 or DEL
// (0x7F) is shown with ESC as \e, each other such byte as \x and two
// lower-case hex digits, and a backslash as \\, so that the terminal shows
// the bytes instead of acting on them. Any other name is shown as it is,
// bytes from 0x80 up too (boards name their files in CP437 or ISO-8859-1).
std::string shown_name(std::string_view name);

// The sink that messages go to now.
MessageSink &message_sink();

// Writes each message to the stream its channel stands for, as it comes:
// text, standard output or standard error.
class StreamSink final : public MessageSink {
 public:
  void put(Channel channel, std::string_view bytes) override;
  void flush(Channel channel) override;
};

// The sink messages go to while an object lives; the one before it after.
class SinkScope {
 public:
  explicit SinkScope(MessageSink &sink);
  ~SinkScope();
  SinkScope(const SinkScope &) = delete;
  SinkScope &operator=(const SinkScope &) = delete;

 private:
  MessageSink *previous_;
};

// A printf-style message on text.
[[gnu::format(printf, 1, 2)]] void msg(const char *format, ...);

// A printf-style message on standard output, whatever -s says.
[[gnu::format(printf, 1, 2)]] void out_msg(const char *format, ...);

// A printf-style message on standard error.
[[gnu::format(printf, 1, 2)]] void err_msg(const char *format, ...);

// Bytes that another program wrote on its standard error, passed on to
// standard error unchanged.
void err_bytes(std::string_view bytes);

// System error report with a fixed prefix; an empty prefix gives the error's
// text and the newline alone.
void sys_error(const char *prefix);

// System error report whose prefix is a printf-style message.
[[gnu::format(printf, 1, 2)]] void sys_errorf(const char *format, ...);

// The same for the error number error instead of errno.
[[gnu::format(printf, 2, 3)]] void error_reportf(int error, const char *format, ...);

// A printf-style message on text, then the error's text and a newline alone
// on standard error: the message says what failed, the second stream why.
// text is flushed in between, so on a terminal or in one pipe the two come
// in that order.
[[gnu::format(printf, 1, 2)]] void msg_sys_error(const char *format, ...);

// Reports on standard error that the description of the archive name was
// longer than kDescLimit (runtime/settings.h) and only that much of it was
// shown: "NAME: the description is longer than 1 MiB; the rest was not
// shown.", with the bound as the build set it.
void report_desc_cut(const char *name);

// Makes pending messages on text reach their stream, so that what another
// process writes next comes after them.
void flush_text();

// Makes pending messages on standard error reach it now.
void flush_errors();

// Hands on a piece of a description as it comes to the message sink, which
// shows it on standard output or keeps it (MessageSink::description). False
// after the system error report "Failed to write to standard output".
bool show_description(std::string_view bytes);

// Writes a piece of a description to standard output as descriptions are
// shown there: its bytes, or while a DescriptionInUtf8 lives their UTF-8.
// Neither flushes nor reports: false, with errno set, when it could not be
// written.
bool write_description(std::string_view bytes);

// While an object lives, the description that reaches standard output
// (show_description through a sink that shows it, write_description) is
// converted into UTF-8 from charset, a name that decode_charset takes
// (runtime/text.h), piece by piece as it comes; a character cut between two
// pieces is written whole once its rest has come. A null charset, or one
// that cannot be read, leaves the description its bytes. A sink that keeps
// the description for a report keeps its bytes all the same.
class DescriptionInUtf8 {
 public:
  explicit DescriptionInUtf8(const char *charset);
  ~DescriptionInUtf8();
  DescriptionInUtf8(const DescriptionInUtf8 &) = delete;
  DescriptionInUtf8 &operator=(const DescriptionInUtf8 &) = delete;

  // The description has ended: a character it left unfinished is written
  // as U+FFFD and standard output flushed, unless a write of it failed
  // before. False after the system error report "Failed to write to
  // standard output".
  bool finish();

 private:
  friend bool write_description(std::string_view bytes);
  // Writes the UTF-8 of bytes, or with at_end what is left unfinished;
  // true when something was written.
  bool write(std::string_view bytes, bool at_end);

  Utf8Decoder decoder_;
  int write_error_ = 0;  // errno of a write of the description that failed, 0 while none did
  DescriptionInUtf8 *previous_;
};

// Flushes standard output, through the message sink (MessageSink::
// flush_output). On failure prints the system error report "Failed to write
// to standard output" and returns false.
bool flush_stdout();
