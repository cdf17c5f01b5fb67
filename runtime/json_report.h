// The machine-read report (--json): one JSON object per named file, on one
// line of standard output.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "runtime/report.h"
#include "runtime/result.h"

// Collects what is said about one name: every message goes on to standard
// error as it comes and is kept for the report, the description is kept
// instead of being shown, and the facts of the name are noted.
class JsonSink final : public MessageSink {
 public:
  // desc_charset: the character set that --charset named, which the
  // description is read in whatever the format; null for the format's own.
  // It must outlive the sink.
  explicit JsonSink(const char *desc_charset) : desc_charset_(desc_charset) {}
  // The same, the messages going on to the standard error channel of echo
  // (and flushes of standard output to it too) instead of straight to the
  // stream: the sink of the run, which may hand them on in the order of the
  // names (--jobs). echo must outlive the sink.
  JsonSink(const char *desc_charset, MessageSink &echo) : desc_charset_(desc_charset), echo_(&echo) {}

  void put(Channel channel, std::string_view bytes) override;
  void flush(Channel channel) override;
  bool flush_output() override { return echo_ != nullptr ? echo_->flush_output() : MessageSink::flush_output(); }
  void opened(const struct stat &st) override { stat_ = st; }
  bool description(std::string_view bytes) override;
  void description_member(std::string_view path) override;
  void packed_description() override { packed_ = true; }
  void truncated_description() override { truncated_ = true; }
  void stripped(int head, int tail, int track) override { stripped_ = {head, tail, track}; }
  void recovered(const char *what) override { recovered_ = what; }

  // The report's object for the name, as the command line gave it, handled
  // as format (its row's name, or null for none) with result, its
  // description read in the format's charset unless the sink was given
  // another; one line, with its newline.
  std::string line(std::string_view name, const char *format, const char *charset, Result result) const;

 private:
  const char *desc_charset_;
  MessageSink *echo_ = nullptr;
  std::string said_;  // every byte of every message, in order
  std::optional<struct stat> stat_;
  bool has_description_ = false;
  std::string description_;
  std::vector<std::string> members_;
  bool packed_ = false;
  bool truncated_ = false;
  std::optional<std::array<int, 3>> stripped_;
  const char *recovered_ = nullptr;
};
