#include "extractors/runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io/fd.h"
#include "io/open.h"
#include "lha/lha.h"
#include "runtime/bounds.h"
#include "runtime/config.h"
#include "runtime/io_report.h"
#include "runtime/report.h"
#include "runtime/settings.h"
#include "runtime/signals.h"

extern char **environ;

namespace {

// The set of exit statuses, 0 to 31, that the table gives as bits.
constexpr std::uint32_t exit_statuses(std::initializer_list<int> statuses) {
  std::uint32_t bits = 0;
  for (const int status : statuses) bits |= std::uint32_t{1} << status;
  return bits;
}

}  // namespace

// unzip's 1 is a warning (the description was printed, for instance from an
// archive with data in front of it) and 11 says that no member matched: the
// archive has no description.
const ListerEntry format[] = {
    {"zip", {DIZSCAN_UNZIP, "-C", "-p", "\"$FILENAME\"", "FILE_ID.DIZ"}, exit_statuses({0, 1, 11})},
    {},
};

// The whole-archive test of a ZIP archive that the report's test mode runs
// before the description is read: unzip says only what is wrong, on its
// standard output. 1 is a warning, as for the description.
const ListerEntry kZipTest = {"zip", {DIZSCAN_UNZIP, "-tqq", "\"$FILENAME\""}, exit_statuses({0, 1})};

// The sizes the members of a ZIP archive claim, added up: "N files, X bytes
// uncompressed, ..." on standard output (with zipinfo's complaints, if any).
const ListerEntry kZipTotals = {"zip", {DIZSCAN_UNZIP, "-Zt", "\"$FILENAME\""}, exit_statuses({0, 1})};

// The names of the members that the description command prints, one a line
// in archive order, for the report. They match FILE_ID.DIZ in some case, so
// no name holds a newline.
const ListerEntry kZipMembers = {"zip", {DIZSCAN_UNZIP, "-Z1", "-C", "\"$FILENAME\"", "FILE_ID.DIZ"}, exit_statuses({0, 1})};

namespace {

// unzip's exit status when no member matched: the archive has no
// description.
constexpr int kNoMemberMatched = 11;
// The descriptor number under which an archive is handed over.
constexpr int kArchiveFd = 3;
// The word of a table entry that stands for the archive.
constexpr const char *kArchiveWord = "\"$FILENAME\"";
// The most time the extractor runs and in-process decodes of one name may
// take together, and the bytes a whole-archive test may decode at least
// and per byte of the archive.
constexpr int kDecodeSeconds = DIZSCAN_DECODE_SECONDS;

// Variables kept out of the extractor's environment: FILENAME is set anew,
// and unzip and zipinfo read further options from the others.
constexpr const char *kDroppedVariables[] = {"FILENAME", "UNZIP", "UNZIPOPT", "ZIPINFO", "ZIPINFOOPT"};

// 0 when path names a file that can be executed, otherwise the system's
// reason why not.
int unrunnable(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// FILENAME as the extractor gets it: the archive handed over as descriptor 3.
char filename_setting[] = "FILENAME=/dev/fd/3";

bool is_dropped(const char *assignment) {
  for (const char *variable : kDroppedVariables) {
    const std::size_t length = std::strlen(variable);
    if (std::strncmp(assignment, variable, length) == 0 && assignment[length] == '=') return true;
  }
  return false;
}

// The extractor's environment: dizscan's own without the dropped variables,
// then FILENAME. Points into environ; empty only when memory ran out.
std::vector<char *> extractor_environment() {
  try {
    std::vector<char *> env;
    for (char **entry = environ; *entry != nullptr; ++entry)
      if (!is_dropped(*entry)) env.push_back(*entry);
    env.push_back(filename_setting);
    env.push_back(nullptr);
    return env;
  } catch (const std::bad_alloc &) {
    return {};
  }
}

// The extractor's arguments: the words of the entry, the archive's word
// standing for the archive handed over as descriptor 3. Empty only when
// memory ran out.
std::vector<char *> extractor_arguments(const ListerEntry &entry) {
  static char handed_over[] = "/dev/fd/3";
  try {
    std::vector<char *> argv;
    for (const char *const *word = entry.words; word != std::end(entry.words) && *word != nullptr; ++word)
      argv.push_back(std::strcmp(*word, kArchiveWord) == 0 ? handed_over : const_cast<char *>(*word));
    argv.push_back(nullptr);
    return argv;
  } catch (const std::bad_alloc &) {
    return {};
  }
}

// In the child, between fork and exec, only calls that are safe after a
// fork are made.
[[noreturn]] void become_extractor(const char *program, char *const argv[], char *const env[], int out_fd,
                                   int err_fd, int archive_fd, pid_t parent, int report_fd) {
  // A session of its own: no controlling terminal to ask for a password on,
  // and a process group that can be stopped whole.
  setsid();
  // It dies with dizscan, whatever ends dizscan, and does not start at all
  // when dizscan has already gone.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &default_action, nullptr);
  // None blocked, the two the C library keeps for itself too.
  const std::uint64_t none = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  // A CPU time limit as a second line behind the run's own time bound.
  const rlimit cpu{static_cast<rlim_t>(kDecodeSeconds) + 1, static_cast<rlim_t>(kDecodeSeconds) + 2};
  setrlimit(RLIMIT_CPU, &cpu);
  if (dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0 || dup2(archive_fd, kArchiveFd) < 0 ||
      (archive_fd == kArchiveFd && fcntl(kArchiveFd, F_SETFD, 0) != 0)) {
    const int error = errno;
    (void)!write(report_fd, &error, sizeof error);
    _exit(127);
  }
  execve(program, argv, env);
  const int error = errno;
  (void)!write(report_fd, &error, sizeof error);
  _exit(127);
}

// Starts the extractor program of entry with its standard output on
// out_fd, its standard error on err_fd and the archive as descriptor 3;
// standard input stays dizscan's own. 0 with its pid in pid, or the
// system's error number (of the fork, or of the exec in the child).
int start_extractor(const ListerEntry &entry, char *const argv[], char *const env[], int out_fd, int err_fd,
                    int archive_fd, pid_t &pid) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  Fd report_read(report[0]), report_write(report[1]);
  const pid_t parent = getpid();
  pid = fork();
  if (pid < 0) return errno;
  if (pid == 0)
    become_extractor(entry.words[0], argv, env, out_fd, err_fd, archive_fd, parent, report_write.get());
  report_write.close();
  int error = 0;
  const ssize_t got = retry_on_eintr([&] { return read(report_read.get(), &error, sizeof error); });
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status;
    retry_on_eintr([&] { return waitpid(pid, &status, 0); });
    return error;
  }
  return 0;
}

// A started command: the shell, leader of its own session and process
// group, named as the group that a signal stops. The shell is reaped only at
// the end, so until then its pid, and with it the group's id, cannot pass to
// another process.
class Extractor {
 public:
  explicit Extractor(pid_t pid) : pid_(pid) {}
  // A backstop: every path waits for or stops the command itself.
  ~Extractor() {
    if (pid_ > 0) stop();
  }
  Extractor(const Extractor &) = delete;
  Extractor &operator=(const Extractor &) = delete;

  // Waits for the shell to end and reaps it; returns its wait status, or -1.
  int wait() {
    // The end is awaited without reaping, so that a signal meanwhile still
    // stops the group.
    siginfo_t info;
    retry_on_eintr([&] { return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT); });
    const SignalHold hold;
    int status;
    const pid_t got = retry_on_eintr([&] { return waitpid(pid_, &status, 0); });
    forget();
    return got < 0 ? -1 : status;
  }

  // Stops the whole group and reaps the shell (see stop_group). A signal
  // meanwhile acts once that is done.
  void stop() {
    const SignalHold hold;
    stop_group(pid_);
    forget();
  }

 private:
  void forget() {
    stop_group_on_signal(0);
    pid_ = 0;
  }

  pid_t pid_;
};

// What the extractor runs on one archive have said, line by line. Every
// line goes to standard error once it is whole, with the archive's name in
// place of the descriptor's path that the extractor was given (unzip says
// "/dev/fd/3", and builds "/dev/fd/3.zip" from it), shown as every message
// shows a name (shown_name). A line that an earlier
// run on the same archive already said (the test, then the description:
// the same warning twice) is not said again.
class ExtractorMessages {
 public:
  explicit ExtractorMessages(const char *name) : name_(shown_name(name)) {}

  // Starts the next run: what was said so far counts as said before.
  void next_run() {
    for (std::string &line : current_) earlier_.insert(std::move(line));
    current_.clear();
    said_.clear();
    spoke_ = false;
  }

  // Takes bytes that the current run wrote on the stream whose unfinished
  // line is partial.
  void take(std::string &partial, std::string_view bytes) {
    spoke_ = true;
    while (!bytes.empty()) {
      const std::size_t newline = bytes.find('\n');
      const std::size_t piece = newline == std::string_view::npos ? bytes.size() : newline + 1;
      partial.append(bytes.substr(0, piece));
      bytes.remove_prefix(piece);
      // A line without end is said in pieces of the most that is kept.
      if (newline != std::string_view::npos || partial.size() >= kSaidKept) say(partial);
    }
  }

  // The stream whose unfinished line is partial has ended: its last line is
  // said even without a newline.
  void end(std::string &partial) {
    if (!partial.empty()) say(partial);
  }

  // Says how many lines were not shown, if any: "NAME: N more lines from
  // PROGRAM were not shown.", PROGRAM by the last part of its path.
  void finish(const char *program) const {
    if (dropped_ == 0) return;
    const char *slash = std::strrchr(program, '/');
    err_msg("%s: %llu more lines from %s were not shown.\n", name_.c_str(), static_cast<unsigned long long>(dropped_),
            slash != nullptr ? slash + 1 : program);
  }

  // The current run wrote something on a stream of messages.
  bool spoke() const { return spoke_; }
  // The start of what the current run said, to be searched.
  const std::string &said() const { return said_; }

 private:
  void say(std::string &line) {
    for (std::size_t at = line.find(kHandedOver); at != std::string::npos;
         at = line.find(kHandedOver, at + name_.size())) {
      line.replace(at, kHandedOver.size(), name_);
    }
    if (said_.size() < kSaidKept) said_.append(line, 0, kSaidKept - said_.size());
    if (!earlier_.contains(line)) {
      // What one name's runs may show in all, and no more.
      if (shown_lines_ < kShownLines && shown_bytes_ + line.size() <= kShownBytes) {
        err_bytes(line);
        ++shown_lines_;
        shown_bytes_ += line.size();
      } else {
        ++dropped_;
      }
      if (kept_ < kSaidKept) {
        kept_ += line.size();
        current_.push_back(line);
      }
    }
    line.clear();
  }

  // How much of what an extractor says is kept to be searched, and at most
  // remembered to be compared with what a later run says.
  static constexpr std::size_t kSaidKept = 64 * 1024;
  // The archive's path as the extractor knows it.
  static constexpr std::string_view kHandedOver = "/dev/fd/3";
  // The most lines and bytes of them shown for one name.
  static constexpr std::size_t kShownLines = 1000;
  static constexpr std::size_t kShownBytes = 64 * 1024;

  std::string name_;
  // Looked up for every line a later run says, which may be millions.
  std::unordered_set<std::string> earlier_;
  std::vector<std::string> current_;
  std::size_t kept_ = 0;
  std::size_t shown_lines_ = 0, shown_bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::string said_;
  bool spoke_ = false;
};

// What is done with what a command writes on its standard output.
enum class Output {
  kDescription,  // the description: to standard output (see show_description)
  kMessages,     // it reports on standard output: a stream of messages
  kKept,         // kept whole for the caller
};

// What the relay of a command's output found.
struct Relayed {
  enum class End {
    kWhole,   // the command closed both its outputs
    kCut,       // its standard output outgrew kDescLimit: what fitted was relayed
    kFailed,    // a read or write failed, which was reported
    kTimedOut,  // the name's time ran out first
  };
  End end = End::kWhole;
  std::uint64_t shown = 0;  // bytes of its standard output relayed or kept
  std::string kept;         // its standard output, for Output::kKept
};

// unzip's word for a member it skipped, having no password to decrypt it.
constexpr std::string_view kNoPassword = "unable to get password";

// Relays what the command writes, on its standard output (out) as output
// says, up to kDescLimit bytes in all, and on its standard error (err) to
// messages, each as it arrives, until it has closed both.
Relayed relay(int out, int err, Output output, ExtractorMessages &messages) {
  Relayed relayed;
  std::string partial_err, partial_out;
  const bool out_says = output == Output::kMessages;
  // Its standard error first, when both have something: a warning comes
  // before what it warns of.
  pollfd ends[] = {{err, POLLIN, 0}, {out, POLLIN, 0}};
  char piece[4096];
  while ((ends[0].fd >= 0 || ends[1].fd >= 0) && relayed.end == Relayed::End::kWhole) {
    const int ready = retry_on_eintr([&] { return poll(ends, std::size(ends), name_ms_left()); });
    if (ready < 0) {
      sys_error("Failed to read the extractor's output");
      relayed.end = Relayed::End::kFailed;
      break;
    }
    if (ready == 0) {
      relayed.end = Relayed::End::kTimedOut;
      break;
    }
    for (pollfd &end : ends) {
      if (end.fd < 0 || end.revents == 0 || relayed.end != Relayed::End::kWhole) continue;
      const ssize_t got = retry_on_eintr([&] { return read(end.fd, piece, sizeof piece); });
      const bool says = end.fd == err || out_says;
      if (got < 0) {
        sys_error("Failed to read the extractor's output");
        relayed.end = Relayed::End::kFailed;
      } else if (got == 0) {
        end.fd = -1;  // closed: poll passes over it from now on
      } else if (says) {
        messages.take(&end == &ends[0] ? partial_err : partial_out, std::string_view(piece, static_cast<std::size_t>(got)));
      } else {
        const auto count = static_cast<std::size_t>(got);
        const std::uint64_t room = kDescLimit - relayed.shown;
        const bool over = count > room;
        const std::string_view bytes(piece, over ? static_cast<std::size_t>(room) : count);
        if (output == Output::kKept)
          relayed.kept.append(bytes);
        else if (!show_description(bytes))
          relayed.end = Relayed::End::kFailed;
        relayed.shown += bytes.size();
        if (over && relayed.end == Relayed::End::kWhole) relayed.end = Relayed::End::kCut;
      }
    }
  }
  // A last line without its newline is said all the same.
  messages.end(partial_err);
  messages.end(partial_out);
  return relayed;
}

// True when every line that unzip said is one that skips a member it could
// not decrypt or decode, or a warning about the archive as a whole: nothing
// in it says a member is damaged.
bool only_skipped(std::string_view said) {
  while (!said.empty()) {
    const std::size_t newline = said.find('\n');
    std::string_view line = said.substr(0, newline);
    said.remove_prefix(newline == std::string_view::npos ? said.size() : newline + 1);
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    if (!line.empty() && !line.starts_with("skipping: ") && !line.starts_with("warning [") &&
        !line.starts_with("(attempting to process anyway)"))
      return false;
  }
  return true;
}

// What an extractor's wait status says of the archive (the table of unzip's
// statuses is in the README):
// - one of the entry's fine statuses (0, and 1 for a warning): kOk, or
//   kNoDescription for 11 (no member matched) and for an archive without
//   members ("zipfile is empty" with nothing printed);
// - 2, 3 (errors in the archive's structure), 9 (no ZIP archive), 12
//   (overlapped components, a possible "zip bomb") and 51 (it ends too
//   early): kDamaged;
// - 81 (a method or encryption unzip lacks): kUntestable; 5 or 82 saying
//   that a password was needed: kUntestable when all it said was members
//   skipped, kDamaged when it also found damage (a bad CRC beside an
//   encrypted member gives 5 as well);
// - any other status (memory, options, a full disk, an interrupt) and an
//   end by a signal: kFailed.
Result status_result(const ListerEntry &entry, int wait_status, const std::string &said, std::uint64_t shown) {
  if (wait_status < 0 || !WIFEXITED(wait_status)) return Result::kFailed;
  const int status = WEXITSTATUS(wait_status);
  if (status < 32 && (entry.fine_statuses >> status & 1) != 0) {
    const bool no_members = shown == 0 && said.find("zipfile is empty") != std::string::npos;
    return status == kNoMemberMatched || no_members ? Result::kNoDescription : Result::kOk;
  }
  switch (status) {
    case 2:
    case 3:
    case 9:
    case 12:
    case 51:
      return Result::kDamaged;
    case 81:
      return Result::kUntestable;
    case 5:
    case 82:
      if (said.find(kNoPassword) == std::string::npos) return Result::kFailed;
      return only_skipped(said) ? Result::kUntestable : Result::kDamaged;
    default:
      return Result::kFailed;
  }
}

// Says how the command ended, when it failed without a word of its own:
// "unzip ended with status 81 on NAME", or "... ended by signal N on NAME".
void report_silent_end(const char *program, int wait_status, const char *name) {
  const char *slash = std::strrchr(program, '/');
  const char *base = slash != nullptr ? slash + 1 : program;
  if (wait_status < 0) return;
  if (WIFEXITED(wait_status))
    err_msg("%s ended with status %d on %s\n", base, WEXITSTATUS(wait_status), name);
  else if (WIFSIGNALED(wait_status))
    err_msg("%s ended by signal %d on %s\n", base, WTERMSIG(wait_status), name);
}

// Runs the command of entry on the archive open at archive, handed over as
// descriptor 3, relays what it writes as output says and waits for it to
// end. kept, when given, receives what it wrote on standard output.
Result run_entry(const ListerEntry &entry, int archive, const char *name, Output output,
                 ExtractorMessages &messages, std::string *kept = nullptr, std::uint64_t *shown = nullptr) {
  const char *program = entry.words[0];
  // The name's time is spent already, as was said: nothing more starts.
  if (name_time_spent()) return Result::kUntestable;
  const std::vector<char *> argv = extractor_arguments(entry);
  const std::vector<char *> env = extractor_environment();
  if (argv.empty() || env.empty()) {
    error_reportf(ENOMEM, "Cannot run %s", program);
    return Result::kFailed;
  }
  // Whatever is pending goes out first, so the extractor's output lands
  // after it even when both streams reach one pipe.
  if (!flush_stdout()) return Result::kFailed;
  flush_text();

  int out_ends[2], err_ends[2];
  if (pipe2(out_ends, O_CLOEXEC) != 0) {
    error_reportf(errno, "Cannot run %s", program);
    return Result::kFailed;
  }
  Fd output_end(out_ends[0]), output_input(out_ends[1]);
  if (pipe2(err_ends, O_CLOEXEC) != 0) {
    error_reportf(errno, "Cannot run %s", program);
    return Result::kFailed;
  }
  Fd errors(err_ends[0]), errors_input(err_ends[1]);
  // A signal that ends the run stops the command's group first.
  const SignalCleanup cleanup;
  pid_t pid = 0;
  int error;
  {
    // No signal between the start and the naming of the group.
    const SignalHold hold;
    error = start_extractor(entry, argv.data(), env.data(), output_input.get(), errors_input.get(), archive, pid);
    if (error == 0) stop_group_on_signal(pid);
  }
  output_input.close();
  errors_input.close();
  if (error != 0) {
    error_reportf(error, "Cannot run %s", program);
    return Result::kFailed;
  }
  Extractor extractor(pid);
  messages.next_run();
  Relayed relayed = relay(output_end.get(), errors.get(), output, messages);
  output_end.close();
  errors.close();
  if (shown != nullptr) *shown = relayed.shown;
  // Past the name's time, and past the CPU time limit set in the child.
  const bool testing = &entry == &kZipTest || &entry == &kZipTotals;
  if (relayed.end == Relayed::End::kTimedOut) {
    extractor.stop();
    report_time_spent(name, testing);
    return Result::kUntestable;
  }
  if (relayed.end != Relayed::End::kWhole) {
    extractor.stop();
    if (relayed.end == Relayed::End::kCut && output == Output::kDescription) report_desc_cut(name);
    return Result::kFailed;
  }
  if (kept != nullptr) *kept = std::move(relayed.kept);
  const int wait_status = extractor.wait();
  if (wait_status >= 0 && WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGXCPU) {
    report_time_spent(name, testing);
    return Result::kUntestable;
  }
  const Result result = status_result(entry, wait_status, messages.said(), relayed.shown);
  if (is_failure(result) && !messages.spoke()) report_silent_end(program, wait_status, name);
  return result;
}

// Names the members whose bytes the description command printed, for the
// report: one call of description_member for each line that the listing
// gives, whatever unzip says of the rest of the archive. A listing that
// cannot be run to its end names none; the description stands.
void name_members(int archive, const char *name, ExtractorMessages &messages) {
  std::string listed;
  if (run_entry(kZipMembers, archive, name, Output::kKept, messages, &listed) == Result::kFailed) return;
  std::string_view rest = listed;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    const std::string_view member = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (!member.empty()) message_sink().description_member(member);
  }
}

// The bytes that the members of the archive claim to hold, or nothing when
// the listing does not say.
std::optional<std::uint64_t> claimed_size(int archive, const char *name, ExtractorMessages &messages) {
  std::string listed;
  if (run_entry(kZipTotals, archive, name, Output::kKept, messages, &listed) == Result::kFailed) return std::nullopt;
  const std::size_t words = listed.find(" bytes uncompressed");
  const std::size_t start = listed.rfind(' ', words == std::string::npos ? 0 : words - 1);
  if (words == std::string::npos || start == std::string::npos) return std::nullopt;
  const std::string number = listed.substr(start + 1, words - start - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  errno = 0;
  const unsigned long long size = std::strtoull(number.c_str(), nullptr, 10);
  if (errno == ERANGE) return UINT64_MAX;
  return size;
}

// The whole-archive test: unzip -tqq, which prints nothing to count by, run
// only when what the members claim to hold is within the bound on the bytes
// a test decodes; a member whose data expands beyond what it claims is
// stopped by the name's time.
Result test_zip_archive(const InputFile &archive, const char *name, ExtractorMessages &messages) {
  const std::uint64_t bound = test_bytes_bound(static_cast<std::uint64_t>(archive.st.st_size));
  if (const std::optional<std::uint64_t> claimed = claimed_size(archive.read.get(), name, messages);
      claimed && *claimed > bound) {
    err_msg("%s: the test was not run: its members expand to %s, more than the %s that an archive of its size may "
            "decode to.\n",
            name, size_text(*claimed).c_str(), size_text(bound).c_str());
    return Result::kUntestable;
  }
  return run_entry(kZipTest, archive.read.get(), name, Output::kMessages, messages);
}

// Checks that the extractor can be run, opens the archive once and runs the
// entry on it; in the report's test mode the whole-archive test first. The
// description is read whatever the test found, and the verdict is the worse
// of the two (runtime/result.h).
Result run_extractor(const ListerEntry &entry, const char *name) {
  const char *program = entry.words[0];
  if (const int reason = unrunnable(program)) {
    error_reportf(reason, "Cannot run %s", program);
    return Result::kFailed;
  }
  LockWaits waits(name);
  const InputFile archive = open_reported(name, Purpose::kRead, waits);
  if (!archive.valid()) return open_failure(archive);
  ExtractorMessages messages(name);
  const Result tested = json_report && test_only ? test_zip_archive(archive, name, messages) : Result::kOk;
  std::uint64_t bytes = 0;
  const Result shown = run_entry(entry, archive.read.get(), name, Output::kDescription, messages, nullptr, &bytes);
  // Found, even when it is empty and nothing was shown of it, or when unzip
  // printed it and then found the archive damaged.
  if (MessageSink &sink = message_sink(); (shown == Result::kOk || bytes > 0) && sink.keeps_description()) {
    sink.description({});
    name_members(archive.read.get(), name, messages);
  }
  messages.finish(program);
  if (!is_failure(tested)) return shown;
  return is_failure(shown) ? worse(tested, shown) : tested;
}

}  // namespace

Result list_file(const char *name, const Format &archive_format) {
  // LHA and LZH archives are read here, through liblhasa.
  if (archive_format.reader == Reader::kLha) {
    LockWaits waits(name);
    const InputFile archive = open_reported(name, Purpose::kRead, waits);
    if (!archive.valid()) return open_failure(archive);
    // The report's test mode tests the whole archive.
    return json_report && test_only ? test_lha_archive(archive.read.get(), name)
                                    : show_lha_description(archive.read.get(), name);
  }
  // With SIGCHLD ignored, as a caller may leave it, the system would reap
  // the extractor itself and its exit status would be lost.
  struct sigaction child;
  if (sigaction(SIGCHLD, nullptr, &child) == 0 && child.sa_handler == SIG_IGN) std::signal(SIGCHLD, SIG_DFL);
  for (const ListerEntry *entry = format; entry->format != nullptr; ++entry)
    if (std::strcmp(entry->format, archive_format.name) == 0) return run_extractor(*entry, name);
  return Result::kUnsupported;
}
