// Running one external extractor on an archive that dizscan opened: the
// start without a shell, the relay of what it writes, the bounds, and the
// judgement of how it ended. The readers of each family (unzip.cpp,
// archivers.cpp) build their commands on it.
//
// The extractor runs in a session of its own, so it has no controlling
// terminal to ask for a password on and its whole process group can be
// stopped, with every signal at its default, none blocked, a CPU time
// limit, standard input on /dev/null, and death with dizscan
// (PR_SET_PDEATHSIG), whatever ends dizscan. The archive, and the further
// volumes of a set, are handed over as descriptors 3, 4 and on; no name
// ever reaches the extractor but the paths of those descriptors or of links
// to them in a private directory. The runs of one name together get the
// name's time (runtime/bounds.h); past it the group is stopped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "io/open.h"
#include "runtime/result.h"
#include "runtime/settings.h"

// What an extractor's wait status (-1 when it could not be had), what it
// said on its streams of messages and the bytes of its output relayed or
// kept say of the archive.
using Judge = Result (*)(int wait_status, std::string_view said, std::uint64_t shown);

// One run of an extractor.
struct Command {
  const char *program;            // its path, fixed when dizscan was built
  std::vector<std::string> args;  // its arguments after its name
  Judge judge;
  bool testing = false;  // a whole-archive test: the test's words when the time runs out
  // The environment: dizscan's own without the variables that unzip and
  // zipinfo take options from, with FILENAME set to the archive's name as
  // given (unzip, which reads descriptor 3 and never that name), or a clean
  // one (the others).
  bool own_environment = false;
  // What it says on standard error is kept for its judge alone, not shown:
  // a listing whose complaints a later run repeats in its own words.
  bool quiet = false;
  // Lines of what it says that are not shown either (kept for its judge):
  // those that only say that a member passed, and the like.
  bool (*hidden)(std::string_view line) = nullptr;
};

// The archive as the extractors are given it.
struct Handover {
  std::vector<int> fds;  // handed over as 3, 4, ...: the archive, then any further volumes
  // The paths the extractor knows them by, each with the name that a
  // message shows in its place (as shown_name shows names), longest first.
  std::vector<std::pair<std::string, std::string>> shown_as;
};

// The archive alone, handed over as descriptor 3, which the extractor is
// given as "/dev/fd/3".
Handover handed_over(const InputFile &archive, const char *name);

// What is done with what a command writes on its standard output.
enum class Output {
  kDescription,  // the description: to standard output (see show_description)
  kMessages,     // it reports on standard output: a stream of messages
  kKept,         // kept whole for the caller
  kCounted,      // data that is only counted, up to the limit
};

// What the extractor runs on one archive have said, line by line. Every
// line goes to standard error once it is whole, with the archive's name in
// place of the paths it was handed (unzip says "/dev/fd/3", and builds
// "/dev/fd/3.zip" from it), shown as every message shows a name. A line
// that an earlier run on the same archive already said (the test, then the
// description: the same warning twice) is not said again.
class ExtractorMessages {
 public:
  ExtractorMessages(const char *name, const Handover &handover);

  // Starts the next run: what was said so far counts as said before. What a
  // quiet run says is only kept to be searched.
  void next_run(bool quiet = false, bool (*hidden)(std::string_view line) = nullptr);
  // Takes bytes that the current run wrote on the stream whose unfinished
  // line is partial.
  void take(std::string &partial, std::string_view bytes);
  // The stream whose unfinished line is partial has ended: its last line is
  // said even without a newline.
  void end(std::string &partial);
  // Says how many lines were not shown, if any: "NAME: N more lines from
  // PROGRAM were not shown.", PROGRAM by the last part of its path.
  void finish(const char *program) const;

  // The current run wrote something on a stream of messages.
  bool spoke() const { return spoke_; }
  // The start of what the current run said, to be searched.
  const std::string &said() const { return said_; }

 private:
  void say(std::string &line);

  // How much of what an extractor says is kept to be searched, and at most
  // remembered to be compared with what a later run says.
  static constexpr std::size_t kSaidKept = 64 * 1024;
  // The most lines and bytes of them shown for one name.
  static constexpr std::size_t kShownLines = 1000;
  static constexpr std::size_t kShownBytes = 64 * 1024;

  std::string name_;
  std::vector<std::pair<std::string, std::string>> shown_as_;
  // Looked up for every line a later run says, which may be millions.
  std::unordered_set<std::string> earlier_;
  std::vector<std::string> current_;
  std::size_t kept_ = 0;
  std::size_t shown_lines_ = 0, shown_bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::string said_;
  bool spoke_ = false;
  bool quiet_ = false;
  bool (*hidden_)(std::string_view line) = nullptr;
};

// 0 when path names a file that can be executed, otherwise the system's
// reason why not.
int unrunnable(const char *path);

// Checks that program can be run; otherwise says "Cannot run PATH: REASON",
// and, when package is given, "NAME: PROGRAM, from the Debian package
// PACKAGE, is needed to read ARCHIVE_KIND." Returns whether it can.
bool runnable(const char *program, const char *name, const char *package, const char *kind);

// Runs command on the archive handed over, relays what it writes as output
// says, up to limit bytes of its standard output (kDescLimit but for
// counted data), and its standard error to messages, as they arrive, and
// waits for it to end. kept receives what it wrote on standard output
// (Output::kKept), shown how many bytes it wrote there. The result:
// - the judge's, of the way it ended;
// - a command that cannot be started: "Cannot run PROGRAM: REASON", kFailed;
// - the name's time spent, or its CPU time limit: the group stopped,
//   "NAME: reading the description was stopped after 60 s." (or the test's
//   wording), kUntestable;
// - a description longer than the limit: what fits is relayed, the group
//   stopped, report_desc_cut says so: kFailed; counted data over the limit:
//   report_bytes_spent, kUntestable; kept output over it: kFailed;
// - a failed write to standard output or read of the command's output: the
//   system error report, the group stopped, kFailed.
// When it failed without a word of its own: "PROGRAM ended with status N on
// NAME" (or "ended by signal N").
Result run_command(const Command &command, const Handover &handover, const char *name, Output output,
                   ExtractorMessages &messages, std::string *kept = nullptr, std::uint64_t *shown = nullptr,
                   std::uint64_t limit = kDescLimit);

// The lines of text, without their newlines.
std::vector<std::string_view> lines_of(std::string_view bytes);

// Says that a plain FILE_ID.DIZ was not shown because a link in the archive
// has its exact name, and an extractor asked for it by name would give the
// link's bytes too: "NAME: FILE_ID.DIZ shares its name with a link; it is
// not shown."
void report_shadowed(const char *name);
