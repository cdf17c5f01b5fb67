#include "extractors/run.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io/fd.h"
#include "runtime/bounds.h"
#include "runtime/config.h"
#include "runtime/report.h"
#include "runtime/signals.h"

extern char **environ;

namespace {

// The most time the extractor runs and in-process decodes of one name may
// take together.
constexpr int kDecodeSeconds = DIZSCAN_DECODE_SECONDS;
// The first descriptor number under which the archive is handed over.
constexpr int kFirstHandedFd = 3;

// Variables kept out of the environment that an extractor gets dizscan's
// own with: FILENAME is set anew, and unzip and zipinfo read further options
// from the others.
constexpr const char *kDroppedVariables[] = {"FILENAME", "UNZIP", "UNZIPOPT", "ZIPINFO", "ZIPINFOOPT"};


// The clean environment of the other extractors: programs from the system's
// directories alone, and messages in the C locale's words, which the
// judges search.
char clean_path[] = "PATH=/usr/bin:/bin";
char clean_locale[] = "LC_ALL=C";

bool is_dropped(const char *assignment) {
  for (const char *variable : kDroppedVariables) {
    const std::size_t length = std::strlen(variable);
    if (std::strncmp(assignment, variable, length) == 0 && assignment[length] == '=') return true;
  }
  return false;
}

// The extractor's environment; filename_setting is FILENAME's, the name as
// given. Points into environ and filename_setting; empty only when memory
// ran out.
std::vector<char *> extractor_environment(const Command &command, std::string &filename_setting) {
  try {
    std::vector<char *> env;
    if (command.own_environment) {
      for (char **entry = environ; *entry != nullptr; ++entry)
        if (!is_dropped(*entry)) env.push_back(*entry);
      env.push_back(filename_setting.data());
    } else {
      env.push_back(clean_path);
      env.push_back(clean_locale);
    }
    env.push_back(nullptr);
    return env;
  } catch (const std::bad_alloc &) {
    return {};
  }
}

// The extractor's arguments. Empty only when memory ran out.
std::vector<char *> extractor_arguments(const Command &command) {
  try {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(command.program));
    for (const std::string &arg : command.args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
  } catch (const std::bad_alloc &) {
    return {};
  }
}

// What the child is handed: its standard streams and the archive's
// descriptors, each at a number above every target, so that no dup2 onto a
// target closes a source still to come.
struct ChildFds {
  int in, out, err;
  std::vector<int> handed;
};

// In the child, between fork and exec, only calls that are safe after a
// fork are made.
[[noreturn]] void become_extractor(const char *program, char *const argv[], char *const env[], const ChildFds &fds,
                                   pid_t parent, int report_fd) {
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
  bool moved = dup2(fds.in, STDIN_FILENO) >= 0 && dup2(fds.out, STDOUT_FILENO) >= 0 &&
               dup2(fds.err, STDERR_FILENO) >= 0;
  for (std::size_t i = 0; moved && i < fds.handed.size(); ++i)
    moved = dup2(fds.handed[i], kFirstHandedFd + static_cast<int>(i)) >= 0;
  if (moved) execve(program, argv, env);
  const int error = errno;
  (void)!write(report_fd, &error, sizeof error);
  _exit(127);
}

// Starts the command with fds; 0 with its pid in pid, or the system's error
// number (of the fork, or of the exec in the child).
int start_extractor(const char *program, char *const argv[], char *const env[], const ChildFds &fds, pid_t &pid) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  Fd report_read(report[0]), report_write(report[1]);
  const pid_t parent = getpid();
  pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) become_extractor(program, argv, env, fds, parent, report_write.get());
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

// A started command: the extractor, leader of its own session and process
// group, named as the group that a signal stops. It is reaped only at the
// end, so until then its pid, and with it the group's id, cannot pass to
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

  // Waits for the extractor to end and reaps it; returns its wait status,
  // or -1.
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

  // Stops the whole group and reaps the extractor (see stop_group). A
  // signal meanwhile acts once that is done.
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

// What the relay of a command's output found.
struct Relayed {
  enum class End {
    kWhole,     // the command closed both its outputs
    kCut,       // its standard output outgrew the limit: what fitted was relayed
    kFailed,    // a read or write failed, which was reported
    kTimedOut,  // the name's time ran out first
  };
  End end = End::kWhole;
  std::uint64_t shown = 0;  // bytes of its standard output relayed, kept or counted
  std::string kept;         // its standard output, for Output::kKept
};

// Relays what the command writes, on its standard output (out) as output
// says, up to limit bytes in all, and on its standard error (err) to
// messages, each as it arrives, until it has closed both.
Relayed relay(int out, int err, Output output, ExtractorMessages &messages, std::uint64_t limit) {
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
        messages.take(&end == &ends[0] ? partial_err : partial_out,
                      std::string_view(piece, static_cast<std::size_t>(got)));
      } else {
        const auto count = static_cast<std::size_t>(got);
        const std::uint64_t room = limit - relayed.shown;
        const bool over = count > room;
        const std::string_view bytes(piece, over ? static_cast<std::size_t>(room) : count);
        if (output == Output::kKept)
          relayed.kept.append(bytes);
        else if (output == Output::kDescription && !show_description(bytes))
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

// The last part of a program's path.
const char *base_of(const char *program) {
  const char *slash = std::strrchr(program, '/');
  return slash != nullptr ? slash + 1 : program;
}

// Says how the command ended, when it failed without a word of its own:
// "unzip ended with status 81 on NAME", or "... ended by signal N on NAME".
void report_silent_end(const char *program, int wait_status, const char *name) {
  if (wait_status < 0) return;
  if (WIFEXITED(wait_status))
    err_msg("%s ended with status %d on %s\n", base_of(program), WEXITSTATUS(wait_status), name);
  else if (WIFSIGNALED(wait_status))
    err_msg("%s ended by signal %d on %s\n", base_of(program), WTERMSIG(wait_status), name);
}

// Copies fd to a number above every one the child is to get, close on exec;
// -1 on failure.
int above_targets(int fd, std::size_t handed) {
  return fcntl(fd, F_DUPFD_CLOEXEC, kFirstHandedFd + static_cast<int>(handed));
}

}  // namespace

ExtractorMessages::ExtractorMessages(const char *name, const Handover &handover)
    : name_(shown_name(name)), shown_as_(handover.shown_as) {}

void ExtractorMessages::next_run(bool quiet, bool (*hidden)(std::string_view line)) {
  for (std::string &line : current_) earlier_.insert(std::move(line));
  current_.clear();
  said_.clear();
  spoke_ = false;
  quiet_ = quiet;
  hidden_ = hidden;
}

void ExtractorMessages::take(std::string &partial, std::string_view bytes) {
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

void ExtractorMessages::end(std::string &partial) {
  if (!partial.empty()) say(partial);
}

void ExtractorMessages::finish(const char *program) const {
  if (dropped_ == 0) return;
  err_msg("%s: %llu more lines from %s were not shown.\n", name_.c_str(), static_cast<unsigned long long>(dropped_),
          base_of(program));
}

void ExtractorMessages::say(std::string &line) {
  // Each path the extractor was handed, longest first, so that a volume's
  // link is not taken for the archive's.
  for (const auto &[path, shown] : shown_as_)
    for (std::size_t at = line.find(path); at != std::string::npos; at = line.find(path, at + shown.size()))
      line.replace(at, path.size(), shown);
  if (said_.size() < kSaidKept) said_.append(line, 0, kSaidKept - said_.size());
  if (!quiet_ && (hidden_ == nullptr || !hidden_(line)) && !earlier_.contains(line)) {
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

int unrunnable(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

bool runnable(const char *program, const char *name, const char *package, const char *kind) {
  const int reason = unrunnable(program);
  if (reason == 0) return true;
  error_reportf(reason, "Cannot run %s", program);
  if (package != nullptr)
    err_msg("%s: %s, from the Debian package %s, is needed to read %s.\n", shown_name(name).c_str(),
            base_of(program), package, kind);
  return false;
}

Result run_command(const Command &command, const Handover &handover, const char *name, Output output,
                   ExtractorMessages &messages, std::string *kept, std::uint64_t *shown, std::uint64_t limit) {
  const char *program = command.program;
  // The name's time is spent already, as was said: nothing more starts.
  if (name_time_spent()) return Result::kUntestable;
  const std::vector<char *> argv = extractor_arguments(command);
  std::string filename_setting = std::string("FILENAME=") + name;
  const std::vector<char *> env = extractor_environment(command, filename_setting);
  if (argv.empty() || env.empty()) {
    error_reportf(ENOMEM, "Cannot run %s", program);
    return Result::kFailed;
  }
  // Whatever is pending goes out first, so the extractor's output lands
  // after it even when both streams reach one pipe.
  if (!flush_stdout()) return Result::kFailed;
  flush_text();

  const std::size_t count = handover.fds.size();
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
  Fd nothing(open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::vector<Fd> moved;
  ChildFds fds{above_targets(nothing.get(), count), above_targets(output_input.get(), count),
               above_targets(errors_input.get(), count), {}};
  moved.emplace_back(fds.in);
  moved.emplace_back(fds.out);
  moved.emplace_back(fds.err);
  for (const int fd : handover.fds) {
    fds.handed.push_back(above_targets(fd, count));
    moved.emplace_back(fds.handed.back());
  }
  if (!nothing.valid() || std::any_of(moved.begin(), moved.end(), [](const Fd &fd) { return !fd.valid(); })) {
    error_reportf(errno, "Cannot run %s", program);
    return Result::kFailed;
  }
  // A signal that ends the run stops the command's group first.
  const SignalCleanup cleanup;
  pid_t pid = 0;
  int error;
  {
    // No signal between the start and the naming of the group.
    const SignalHold hold;
    error = start_extractor(program, argv.data(), env.data(), fds, pid);
    if (error == 0) stop_group_on_signal(pid);
  }
  moved.clear();
  output_input.close();
  errors_input.close();
  if (error != 0) {
    error_reportf(error, "Cannot run %s", program);
    return Result::kFailed;
  }
  Extractor extractor(pid);
  messages.next_run(command.quiet, command.hidden);
  Relayed relayed = relay(output_end.get(), errors.get(), output, messages, limit);
  output_end.close();
  errors.close();
  if (shown != nullptr) *shown = relayed.shown;
  // Past the name's time, and past the CPU time limit set in the child.
  if (relayed.end == Relayed::End::kTimedOut) {
    extractor.stop();
    report_time_spent(name, command.testing);
    return Result::kUntestable;
  }
  if (relayed.end != Relayed::End::kWhole) {
    extractor.stop();
    if (relayed.end == Relayed::End::kCut && output == Output::kDescription) report_desc_cut(name);
    if (relayed.end == Relayed::End::kCut && output == Output::kCounted) {
      report_bytes_spent(name, limit);
      return Result::kUntestable;
    }
    return Result::kFailed;
  }
  if (kept != nullptr) *kept = std::move(relayed.kept);
  const int wait_status = extractor.wait();
  if (wait_status >= 0 && WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGXCPU) {
    report_time_spent(name, command.testing);
    return Result::kUntestable;
  }
  const Result result = command.judge(wait_status, messages.said(), relayed.shown);
  if (is_failure(result) && !messages.spoke() && !command.quiet) report_silent_end(program, wait_status, name);
  return result;
}

std::vector<std::string_view> lines_of(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    lines.push_back(bytes.substr(0, newline));
    bytes.remove_prefix(newline == std::string_view::npos ? bytes.size() : newline + 1);
  }
  return lines;
}

Handover handed_over(const InputFile &archive, const char *name) {
  return {{archive.read.get()}, {{"/dev/fd/3", shown_name(name)}}};
}

void report_shadowed(const char *name) {
  err_msg("%s: FILE_ID.DIZ shares its name with a link; it is not shown.\n", shown_name(name).c_str());
}
