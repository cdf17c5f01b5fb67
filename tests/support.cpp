/*
 * Gives the tests their tools: scratch directories, child processes with captured output, runs on
 * a pseudo-terminal, and makers of DMS and zip archives. A run goes from run_dizscan, which picks
 * the binary and may put valgrind around it, through start, which makes the pipes and forks, to
 * Child::finish, which feeds input, drains output and collects the status. Between start and
 * finish a test may signal the child, wait for it to stop or read part of its output; a shared
 * deadline bounds those waits. The child's status can be collected from the system once, so Child
 * keeps it for later calls. Set-up problems are mostly reported as test failures, with an empty or
 * default result returned to the caller.
 */
#include "tests/support.h"

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

// After fork, unsetenv and putenv change the child's own copy of this list, and execve hands that
// copy to the program; the tests' environment stays as it was.
extern char **environ;

namespace testing_support {

namespace fs = std::filesystem;

// An unreadable file fails the test but does not stop it: the caller goes on with an empty string.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check flushes the buffer, so an error that shows up only at that point,
  // such as a full disk, is caught too.
  out.close();
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone. is_executable
// uses stat and judges the target instead.
bool file_exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool is_executable(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

ScratchDir::ScratchDir() {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dizscan-test-XXXXXX";
  // mkdtemp replaces the X's in the buffer it is given, so it needs a writable copy that ends in a
  // null byte.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    // path_ stays empty here, which tells the destructor that there is nothing to remove.
    return;
  }
  path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Undo any permission changes a test made, so everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The iterator shows a directory before descending into it, so one that a test left at mode
    // 0000 is opened up in time. Symbolic links are passed over because chmod follows them and
    // would change a target that may lie outside the scratch directory.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

// An existing file is truncated and written in place, so it keeps its inode, mode and hard links
// from one write to the next.
std::string ScratchDir::write(const std::string &name, const std::string &bytes) const {
  const std::string full = *this / name;
  write_file(full, bytes);
  return full;
}

std::vector<std::string> ScratchDir::entries() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(path_, ec)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting lets tests compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

// Without root there is no other user to change to, so the current user counts as the unprivileged
// one. 65534 stands in where the system has no "nobody" entry.
uid_t unprivileged_uid() {
  if (geteuid() != 0) return geteuid();
  const passwd *pw = getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : 65534;
}

gid_t unprivileged_gid() {
  if (geteuid() != 0) return getegid();
  const passwd *pw = getpwnam("nobody");
  return pw != nullptr ? pw->pw_gid : 65534;
}

// Does nothing when the tests are not root, since the files then already belong to the user who
// runs the child.
void give_to_unprivileged(const std::string &path) {
  if (geteuid() != 0) return;
  ASSERT_EQ(chown(path.c_str(), unprivileged_uid(), unprivileged_gid()), 0) << std::strerror(errno);
}

namespace {

// Sets up the child's side after fork and executes the program; never returns.
[[noreturn]] void exec_child(const std::string &program, const std::vector<std::string> &argv_words,
                             const RunOptions &options, int in_fd, int out_fd, int err_fd) {
  // The copies that dup2 makes do not carry close-on-exec, so these three survive the exec while
  // the originals are closed below. Status 126 means the set-up failed, 127 that the program could
  // not be started. _exit keeps the forked copy from running the test process's exit handlers.
  if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(126);
  for (int fd = 3; fd < 256; ++fd) close(fd);
  // Done while still root, so the working directory need not be reachable for the unprivileged
  // user.
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  for (const auto &name : options.unset) unsetenv(name.c_str());
  // Assignments come after the removals, so a name in both lists ends up set, and of two
  // assignments to one name the later wins. putenv keeps the pointer itself; the strings live in
  // options until the exec.
  for (const auto &assignment : options.env) putenv(const_cast<char *>(assignment.c_str()));
  // Every signal at its default and none blocked, whatever the tests
  // themselves ignore (SIGPIPE) or block.
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // A signal that dumps core leaves no core file in the working directory.
  const rlimit no_core{0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0) _exit(126);
  if (options.fsize_limit) {
    rlimit lim{*options.fsize_limit, *options.fsize_limit};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
  }
  if (options.as_limit) {
    rlimit lim{*options.as_limit, *options.as_limit};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(126);
  }
  if (options.unprivileged && geteuid() == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (setgroups(0, nullptr) != 0 || setgid(unprivileged_gid()) != 0 || setuid(unprivileged_uid()) != 0)
      _exit(126);
  }
  // With a wrapper (valgrind, say) the program path takes the place of the
  // invocation name.
  std::vector<char *> argv;
  for (const auto &w : options.wrapper) argv.push_back(const_cast<char *>(w.c_str()));
  if (!options.wrapper.empty()) argv.push_back(const_cast<char *>(program.c_str()));
  // With a wrapper the first word is skipped because the program has taken its place: wrapper
  // {valgrind}, program dizscan and words {dizscan, -t, a.dms} become "valgrind dizscan -t a.dms".
  // Without one, the words are used whole and the first is the invocation name, whatever the
  // program's path.
  for (std::size_t i = options.wrapper.empty() ? 0 : 1; i < argv_words.size(); ++i)
    argv.push_back(const_cast<char *>(argv_words[i].c_str()));
  argv.push_back(nullptr);
  if (options.wrapper.empty())
    execve(program.c_str(), argv.data(), environ);
  else
    execvp(options.wrapper.front().c_str(), argv.data());
  _exit(127);
}

}  // namespace

Child::Child(pid_t pid, int in_fd, int out_fd, int err_fd, std::string input)
    : pid_(pid), in_fd_(in_fd), out_fd_(out_fd), err_fd_(err_fd), input_(std::move(input)) {}

// The source is left with -1 for its process and descriptors, so its destructor neither kills the
// child nor closes what the new object now owns.
Child::Child(Child &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_fd_(std::exchange(other.in_fd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      input_(std::move(other.input_)),
      fed_(other.fed_),
      out_(std::move(other.out_)),
      wstatus_(other.wstatus_),
      deadline_(other.deadline_) {}

// A child that was not waited for is killed and then reaped, so a test that ends early leaves no
// running process and no zombie.
Child::~Child() {
  if (pid_ > 0 && !wstatus_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : {in_fd_, out_fd_, err_fd_})
    if (fd >= 0) close(fd);
}

// Has a side effect: past the deadline it fails the test and kills the child, so the waiting loops
// need only stop when it returns true. Their polls time out after a second at most, which brings
// them back here even when the child is silent.
bool Child::past_deadline() {
  if (std::chrono::steady_clock::now() < deadline_) return false;
  ADD_FAILURE() << "the child " << pid_ << " took too long and is killed";
  kill(pid_, SIGKILL);
  return true;
}

// Looks at the child without waiting; true once it has ended (its status
// kept for finish()).
bool Child::reap(int flags) {
  // A second waitpid for an ended child would fail, so the kept status answers from here on.
  if (wstatus_) return true;
  int status = 0;
  const pid_t got = waitpid(pid_, &status, WNOHANG | flags);
  if (got != pid_) return false;
  // Stops are reported only when the caller passes WUNTRACED; a stopped child has not ended, so no
  // status is kept.
  if (WIFSTOPPED(status)) {
    stopped_ = true;
    return false;
  }
  wstatus_ = status;
  return true;
}

namespace {
void pause_briefly() {
  const timespec pause{0, 1000000};  // 1 ms between looks at the child
  nanosleep(&pause, nullptr);
}
}  // namespace

// Returns true only for a stop; a child that ended or ran past the deadline gives false.
bool Child::wait_until_stopped() {
  stopped_ = false;
  while (!past_deadline()) {
    if (reap(WUNTRACED)) return false;
    if (stopped_) return true;
    pause_briefly();
  }
  return false;
}

int current_syscall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  int number = -1;
  // The file starts with the number of the call the process is blocked in, or with the word
  // "running". A failed read of a number stores 0, itself a valid call number, hence the explicit
  // -1.
  if (!(in >> number)) return -1;
  return number;
}

void Child::wait_until_locking_or_ended() {
  // A lock that another process holds is tried again after pauses: the
  // child sleeps between its tries.
  while (!past_deadline()) {
    if (reap(0)) return;
    const int call = current_syscall(pid_);
    if (call == SYS_flock || call == SYS_nanosleep || call == SYS_clock_nanosleep) return;
    pause_briefly();
  }
}

void Child::send(int sig) { kill(pid_, sig); }

// Returns all standard output read so far, whether the text was found, the output ended or the
// deadline passed, so callers check the result for the text. The search covers the whole of out_,
// so a text split over two reads is still found, and finish() later starts from the same bytes.
std::string Child::read_until(const std::string &text) {
  while (out_fd_ >= 0 && out_.find(text) == std::string::npos && !past_deadline()) {
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t r = read(out_fd_, buf, sizeof buf);
    if (r > 0) {
      out_.append(buf, static_cast<std::size_t>(r));
    } else if (r == 0 || errno != EINTR) {
      close(out_fd_);
      out_fd_ = -1;
    }
  }
  return out_;
}

// Waits for both outputs to end, not just for the child: a descendant that still holds one of them
// open keeps this loop going until the deadline. Call it once, as it moves the collected output
// into the result.
RunResult Child::finish() {
  RunResult result;
  if (pid_ <= 0) return result;
  result.out = std::move(out_);
  // Feed standard input and drain both outputs together, so a child that
  // prints much while reading never blocks.
  while (in_fd_ >= 0 || out_fd_ >= 0 || err_fd_ >= 0) {
    // Built anew each round, so a stream that has been closed drops out.
    pollfd fds[3];
    int n = 0;
    if (in_fd_ >= 0) fds[n++] = {in_fd_, POLLOUT, 0};
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (past_deadline()) break;
    const int ready = poll(fds, static_cast<nfds_t>(n), 1000);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < n && ready > 0; ++i) {
      // Any event counts, also a hang-up or error that was not asked for: the read or write that
      // follows then finds the end of the stream and closes it.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd_) {
        feed();
        continue;
      }
      char buf[65536];
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out_fd_ ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        (fds[i].fd == out_fd_ ? out_fd_ : err_fd_) = -1;
      }
    }
  }
  while (!wstatus_) {
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) wstatus_ = status;
    else if (errno != EINTR) break;
  }
  const int status = wstatus_.value_or(0);
  // Follows the shell's convention: an exit with 1 gives 1, and death by SIGKILL (9) gives 128 + 9
  // = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Writes what the pipe takes of the input; closes it once all is in.
void Child::feed() {
  if (in_fd_ < 0) return;
  const ssize_t w = write(in_fd_, input_.data() + fed_, input_.size() - fed_);
  if (w > 0) fed_ += static_cast<std::size_t>(w);
  // A full pipe (EAGAIN) is tried again at the next call. Any other error, such as EPIPE from a
  // child that stopped reading, drops the rest of the input, so the descriptor is closed below and
  // finish() can end.
  if (w < 0 && errno != EAGAIN) fed_ = input_.size();
  if (fed_ >= input_.size()) {
    close(in_fd_);
    in_fd_ = -1;
  }
}

Child start(const std::string &program, const std::vector<std::string> &args, const RunOptions &options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile; a stray copy of a
  // write end would hold back the end of file.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return Child(-1, -1, -1, -1, "");
  }
  int out_target = out_pipe[1];
  int out_file = -1;
  // With a file as standard output nothing writes to the pipe, so result.out comes back empty and
  // the test reads the file.
  if (!options.stdout_path.empty()) {
    out_file = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_file < 0) ADD_FAILURE() << "open " << options.stdout_path << ": " << std::strerror(errno);
    else out_target = out_file;
  }
  int in_source = in_pipe[0];
  int null_fd = -1;
  // Standard input is /dev/null rather than a closed descriptor 0, so a read gives end of file at
  // once and no later open can land on 0.
  if (options.close_stdin) {
    null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    in_source = null_fd;
  }

  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  if (pid == 0) exec_child(program, args, options, in_source, out_target, err_pipe[1]);

  // The parent must drop its copies of the child's ends. While it held the write ends, reading the
  // outputs would not reach an end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (out_file >= 0) close(out_file);
  if (null_fd >= 0) close(null_fd);

  // Writing to a child that has closed its input must return EPIPE to feed() instead of killing
  // the test process. This stays set for the whole process; exec_child puts the default back for
  // the child.
  signal(SIGPIPE, SIG_IGN);
  int in_fd = in_pipe[1];
  if (options.close_stdin || options.input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // With a blocking write, the parent could wait for the child to read while the child waits for
    // the parent to empty a full output pipe.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  Child child(pid, in_fd, out_pipe[0], err_pipe[0], options.input);
  // The input goes in at once as far as the pipe takes it, so a child that
  // is stopped and waited for has had its input.
  child.feed();
  return child;
}

RunResult run(const std::string &program, const std::vector<std::string> &args, const RunOptions &options) {
  return start(program, args, options).finish();
}

namespace {

// DIZSCAN_TEST_VALGRIND=1 in the tests' environment runs the binary under
// valgrind's memcheck.
bool memcheck_requested() {
  const char *value = std::getenv("DIZSCAN_TEST_VALGRIND");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The PATH the child will see: the last PATH= of options.env, else ours.
std::string child_path(const RunOptions &options) {
  std::string path;
  if (const char *own = std::getenv("PATH")) path = own;
  for (const auto &assignment : options.env)
    if (assignment.rfind("PATH=", 0) == 0) path = assignment.substr(5);
  return path;
}

// A copy of the built binary that the unprivileged user can start. The build
// tree may lie in a checkout that only its owner can enter (a home directory
// of mode 0700, a directory made by mktemp -d), and a child that has given up
// root could not reach the binary there. The copy is made on first use, in a
// directory of mode 0755 of its own, and removed with it when the test
// process ends.
class ReachableBinary {
 public:
  ReachableBinary() : path_(dir_ / "dizscan") {
    std::error_code ec;
    // mkdtemp makes the directory with mode 0700, which another user cannot enter, so it is opened
    // up first.
    if (chmod(dir_.path().c_str(), 0755) != 0 || !fs::copy_file(dizscan_binary(), path_, ec) ||
        chmod(path_.c_str(), 0755) != 0)
      ADD_FAILURE() << "cannot copy " << dizscan_binary() << " to " << path_ << ": "
                    << (ec ? ec.message() : std::strerror(errno));
  }
  const std::string &path() const { return path_; }

 private:
  // Must be declared before path_, whose initial value is built from it.
  ScratchDir dir_;
  std::string path_;
};

// The binary a run starts: the built one, or for an unprivileged run as root
// the reachable copy.
const std::string &binary_for(const RunOptions &options) {
  if (!options.unprivileged || geteuid() != 0) return dizscan_binary();
  static const ReachableBinary copy;
  return copy.path();
}

// Runs the binary under memcheck and fails the test on any error it reports.
// Its report goes to a log file, so standard error stays the binary's own.
// valgrind finds the binary through PATH, which keeps the invocation name
// "dizscan".
RunResult run_under_memcheck(const std::vector<std::string> &words, const RunOptions &options) {
  ScratchDir logs;
  // The log is opened by valgrind after the child has given up root, so the directory must belong
  // to that user.
  if (options.unprivileged) give_to_unprivileged(logs.path());
  RunOptions wrapped = options;
  wrapped.wrapper = {"valgrind",
                     "--error-exitcode=99",
                     "--leak-check=full",
                     "--errors-for-leak-kinds=definite,indirect",
                     "--quiet",
                     "--log-file=" + (logs / "memcheck.%p.log")};
  const std::string &binary = binary_for(options);
  // Added last, so it overrides an earlier PATH in the options while keeping its value behind the
  // binary's directory: /x/build/dizscan with PATH=/bin gives PATH=/x/build:/bin.
  wrapped.env.push_back("PATH=" + binary.substr(0, binary.rfind('/')) + ":" + child_path(options));
  RunResult result = run("dizscan", words, wrapped);
  std::string report;
  for (const auto &name : logs.entries()) report += logs.read(name);
  // With --quiet valgrind writes nothing about a run without errors, so any text in a log is a
  // failure.
  if (!report.empty())
    ADD_FAILURE() << "memcheck reported errors:\n" << report;
  else if (result.status == 99)
    ADD_FAILURE() << "memcheck ended the run with its error status and no report";
  return result;
}

}  // namespace

const std::string &dizscan_binary() {
  // Worked out on the first call and kept, so a later change to the variable has no effect. An
  // empty value counts as unset.
  static const std::string binary = [] {
    const char *other = std::getenv("DIZSCAN_TEST_BINARY");
    return std::string(other != nullptr && *other != '\0' ? other : DIZSCAN_BINARY);
  }();
  return binary;
}

// Tells by the program headers: a dynamically linked program has a PT_INTERP entry that names its
// loader. A file that cannot be read as 64-bit ELF fails the test and gives false.
bool is_static_program(const std::string &program) {
  std::ifstream in(program, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char *>(&header), sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64) {
    ADD_FAILURE() << program << " is no 64-bit ELF program";
    return false;
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr entry{};
    // Steps by the entry size that the file itself states, not by sizeof.
    in.seekg(static_cast<std::streamoff>(header.e_phoff + i * std::uint64_t{header.e_phentsize}));
    if (!in.read(reinterpret_cast<char *>(&entry), sizeof entry)) {
      ADD_FAILURE() << "cannot read the program headers of " << program;
      return false;
    }
    if (entry.p_type == PT_INTERP) return false;
  }
  return true;
}

RunResult run_dizscan(const std::vector<std::string> &args, const RunOptions &options) {
  // The first word is the invocation name, so callers pass only the arguments after it.
  std::vector<std::string> words{"dizscan"};
  words.insert(words.end(), args.begin(), args.end());
  // valgrind needs address space and writes files of its own, so runs with
  // a limit on either run as they are; so do runs with a wrapper of their own.
  if (memcheck_requested() && options.wrapper.empty() && !options.as_limit && !options.fsize_limit)
    return run_under_memcheck(words, options);
  return run(binary_for(options), words, options);
}

Child start_dizscan(const std::vector<std::string> &args, const RunOptions &options) {
  std::vector<std::string> words{"dizscan"};
  words.insert(words.end(), args.begin(), args.end());
  return start(DIZSCAN_BINARY, words, options);
}

std::vector<pid_t> children_of(pid_t pid) {
  const std::string id = std::to_string(pid);
  // Lists the children started by the process's main thread. If the process is gone the file
  // cannot be read and the result is empty.
  std::ifstream in("/proc/" + id + "/task/" + id + "/children");
  std::vector<pid_t> children;
  long child;
  while (in >> child) children.push_back(static_cast<pid_t>(child));
  return children;
}

char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command's name, in parentheses, may hold anything: the state
  // follows the last closing one.
  const std::size_t close = stat.rfind(')');
  // The state is one space behind the parenthesis: in "7 (a) b) S 1" the last one is followed by "
  // S", so close + 2 is the S. A process that is gone gives a null character.
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

// Standard error goes to the terminal, and standard output too with stdout_too, else to a pipe of
// its own. args is the whole argument list with the invocation name first. watch gets all terminal
// text so far after each read, not just the new part.
TerminalRun run_on_pty(const std::string &program, const std::vector<std::string> &args, const std::string &cwd,
                       bool stdout_too, const std::function<void(const std::string &)> &watch) {
  TerminalRun result;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "posix_openpt: " << std::strerror(errno);
    if (master >= 0) close(master);
    return result;
  }
  const char *slave_name = ptsname(master);
  const int slave = slave_name != nullptr ? open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  int out[2] = {-1, -1};
  if (slave < 0 || (!stdout_too && pipe2(out, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "the terminal's other end: " << std::strerror(errno);
    close(master);
    if (slave >= 0) close(slave);
    return result;
  }
  termios raw{};
  if (tcgetattr(slave, &raw) == 0) {
    // Raw mode stops the terminal from turning "\n" into "\r\n", so the text captured is what the
    // program wrote. It is set before the fork, so it already holds for the first byte.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(stdout_too ? slave : out[1], 1) < 0 || dup2(slave, 2) < 0)
      _exit(126);
    for (int fd = 3; fd < 256; ++fd) close(fd);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    if (chdir(cwd.c_str()) == 0) execv(program.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held this end open, the terminal would not report that its last user had
  // gone, and the loop below would run to the deadline.
  close(slave);
  if (out[1] >= 0) close(out[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // After a failed fork both are -1, so the loop is skipped and the failure is reported once the
  // descriptors are closed.
  int master_fd = pid > 0 ? master : -1, out_fd = pid > 0 ? out[0] : -1;
  while (master_fd >= 0 || out_fd >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "still running after a minute; on the terminal so far: " << result.terminal;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (master_fd >= 0) fds[n++] = {master_fd, POLLIN, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (poll(fds, n, 1000) <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      const bool terminal = fds[i].fd == master_fd;
      if (got <= 0) {
        // EIO from the terminal: no process has it open any more.
        (terminal ? master_fd : out_fd) = -1;
        continue;
      }
      (terminal ? result.terminal : result.out).append(buf, static_cast<std::size_t>(got));
      if (terminal && watch) watch(result.terminal);
    }
  }
  close(master);
  if (out[0] >= 0) close(out[0]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

std::string corpus_dir() {
  const std::string dir = std::string(DIZSCAN_SOURCE_DIR) + "/../shared/corpus";
  // An empty result means there is no corpus, so that callers can skip their tests.
  return fs::is_directory(dir) ? dir : std::string();
}

namespace {
void put16(std::string &out, std::size_t at, std::uint16_t v) {
  // High byte first: 0x1234 is stored as 12 34. The string must already reach past at + 1.
  out[at] = static_cast<char>(v >> 8);
  out[at + 1] = static_cast<char>(v & 0xFF);
}
}  // namespace

std::string record_bytes(const Record &r) {
  // The optional fields of the record replace computed values, which lets a test build a damaged
  // record. An overridden length changes the header only; the data is written, and its checksum
  // taken, as given.
  std::string header(20, '\0');
  const auto length = r.length.value_or(static_cast<std::uint32_t>(r.data.size()));
  put16(header, 0, r.id.value_or(0x5452));
  put16(header, 2, r.number);
  // The length is 32 bits wide over offsets 4 to 7, while offsets 8 and 10 take its low half
  // alone. 307200 bytes (0x4B000) give 0004 B000, then B000 twice.
  put16(header, 4, static_cast<std::uint16_t>(length >> 16));
  put16(header, 6, static_cast<std::uint16_t>(length & 0xFFFF));
  put16(header, 8, static_cast<std::uint16_t>(length & 0xFFFF));
  put16(header, 10, static_cast<std::uint16_t>(length & 0xFFFF));
  put16(header, 12, r.mode);
  put16(header, 14, r.spare);
  put16(header, 16, r.data_crc.value_or(reference_crc(r.data)));
  // Must come last: this checksum covers the 18 bytes before it, the data checksum included.
  put16(header, 18, r.header_crc.value_or(reference_crc(header.substr(0, 18))));
  return header + r.data;
}

std::string desc_record(const std::string &text) {
  unsigned sum = 0;
  // Summed as unsigned bytes, so one above 0x7F adds 128 to 255 instead of subtracting. "AB" gives
  // 65 + 66 = 131; the stored sum keeps the low 16 bits.
  for (const unsigned char c : text) sum += c;
  return record_bytes({.number = 80, .data = text, .spare = static_cast<std::uint16_t>(sum)});
}

DmsBuilder::DmsBuilder() : info_(50, '\0') {}

DmsBuilder &DmsBuilder::info(const std::string &info) {
  info_ = info;
  // Shorter text is padded with zero bytes and longer text is cut, so the header keeps its fixed
  // size.
  info_.resize(50, '\0');
  return *this;
}

DmsBuilder &DmsBuilder::disk_crc(std::uint16_t crc) {
  disk_crc_ = crc;
  return *this;
}

DmsBuilder &DmsBuilder::add(const Record &record) {
  body_ += record_bytes(record);
  return *this;
}

DmsBuilder &DmsBuilder::add(std::uint16_t number, const std::string &data) {
  Record r;
  r.number = number;
  r.data = data;
  return add(r);
}

// Goes in as it is, with no header or checksum, at the place in the call order, so it can form a
// fragment between or behind records.
DmsBuilder &DmsBuilder::raw(const std::string &bytes) {
  body_ += bytes;
  return *this;
}

std::string DmsBuilder::bytes() const {
  // 4 + 50 + 2 = 56 bytes of header. The checksum at offset 54 covers the 50 info bytes, not the
  // signature, unless disk_crc() set a value.
  std::string head = "DMS!" + info_ + std::string(2, '\0');
  put16(head, 54, disk_crc_.value_or(reference_crc(info_)));
  return head + body_;
}

// Reads the number at the start of the last line that is not empty: "warn\n5124\n" gives 5124. A
// report that is empty or all newlines gives -1, and a last line without a leading number gives 0.
long peak_kib(const std::string &report) {
  const std::size_t end = report.find_last_not_of('\n');
  if (end == std::string::npos) return -1;
  const std::size_t start = report.rfind('\n', end);
  return std::strtol(report.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr, 10);
}

std::string patterned_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  // Repeats every 251 bytes, a prime, so the pattern does not line up with power-of-two block
  // sizes and a block that is lost, repeated or moved shows up in a comparison.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

std::string hex(const std::string &bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Through unsigned char, since a negative char would print as eight digits and be cut to fit
    // the buffer.
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(bytes[i]));
    if (i) out += ' ';
    out += buf;
  }
  return out;
}

// Undoes hex(): "0A FF" gives two bytes. The pairs must be separated by white space, and a word
// that is not hexadecimal makes stoi throw.
std::string unhex(const std::string &spaced) {
  std::string out;
  std::istringstream in(spaced);
  std::string pair;
  while (in >> pair) out += static_cast<char>(std::stoi(pair, nullptr, 16));
  return out;
}

std::string not_zip(const std::string &name) {
  return "[" + name +
         "]\n"
         "  End-of-central-directory signature not found.  Either this file is not\n"
         "  a zipfile, or it constitutes one disk of a multi-part archive.  In the\n"
         "  latter case the central directory and zipfile comment will be found on\n"
         "  the last disk(s) of this archive.\n";
}

std::string zip_archive(const std::vector<ArchiveMember> &members, const std::vector<std::string> &options) {
  ScratchDir staging;
  std::vector<std::string> args{"zip", "-q", "-X"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("made.zip");
  // Members are passed in the order given. A name with a directory in it fails, because write()
  // does not create directories.
  for (const auto &m : members) {
    staging.write(m.name, m.data);
    args.push_back(m.name);
  }
  // Runs inside the staging directory, so the archive stores the bare member names and not the
  // scratch path.
  const RunResult r = run(kZipProgram, args, {.cwd = staging.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  return staging.read("made.zip");
}

}  // namespace testing_support
