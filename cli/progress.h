// The progress line of a run on a terminal.
//
// A run of more than one name whose standard error is a terminal shows, once
// it has taken more than 2 seconds, how far it has come on a line of its own
// at the bottom of the terminal:
//
//   12 of 340 names done, 1 failed
//
// drawn again as the counts change, at most 10 times a second, with a
// carriage return and an erase to the end of the line. Every piece of a
// name's output that goes to the terminal (standard error, and standard
// output when it is the same terminal) erases the line first; it is drawn
// again after, but only where the output left the cursor at the start of a
// line, so that no line of output is ever overwritten. The line is cleared
// when the run ends, and by a signal that ends it (runtime/signals.h). It is never shown under -a, whose dialogue is the
// terminal's, nor when standard error is no terminal, so that what a script
// or a file reads is the same whether the run was watched or not.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "runtime/options.h"
#include "runtime/report.h"

class Progress;

// The sink of the run: writes to the streams as StreamSink does, and erases
// the progress line before what reaches the terminal.
class GuardedSink final : public MessageSink {
 public:
  explicit GuardedSink(Progress &progress) : progress_(progress) {}

  void put(Channel channel, std::string_view bytes) override;
  void flush(Channel channel) override { streams_.flush(channel); }
  bool description(std::string_view bytes) override;
  bool save_description(std::string_view bytes, bool (*write)(std::string_view)) override;
  bool report_line(std::string_view line) override;

 private:
  Progress &progress_;
  StreamSink streams_;
};

class Progress {
 public:
  // For a run of names names, as options say.
  Progress(std::size_t names, const Options &options);
  ~Progress() { finish(); }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // The sink that the run's output goes through.
  MessageSink &sink() { return sink_; }
  // Whether the line may be shown in this run at all.
  bool enabled() const { return enabled_; }

  // A name is done; failed tells whether it failed. Draws the line when due.
  void name_done(bool failed);
  // Draws the line when due: the run has taken more than 2 seconds, it was
  // not drawn in the last tenth of a second, its text changed or it was
  // erased, and the cursor is at the start of a line.
  void tick();
  // Clears the line, for good.
  void finish();

  // Called by the sink around output to stream: erases the line before
  // output that reaches the terminal, and notes where that output left the
  // cursor.
  void before(std::FILE *stream);
  void wrote(std::FILE *stream, std::string_view bytes);

 private:
  using Clock = std::chrono::steady_clock;

  bool on_terminal(std::FILE *stream) const;
  bool at_line_start() const;
  void erase();

  GuardedSink sink_{*this};
  bool enabled_ = false;
  bool stdout_too_ = false;  // standard output is the same terminal
  std::size_t total_;
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
  Clock::time_point start_ = Clock::now();
  Clock::time_point drawn_at_{};
  bool drawn_ = false;
  std::string shown_;  // the text drawn last

  // Where the output on the terminal left the cursor: the last byte written
  // to standard error, the last byte written to standard output, and
  // whether the latter reaches the terminal after the former (standard
  // output is buffered; standard error is not).
  bool written_ = false;
  char last_err_ = '\n';
  char last_out_ = '\n';
  bool out_last_ = false;
};
