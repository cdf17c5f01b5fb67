// Test support: scratch directories, running the built binary, file helpers
// and a writer of DMS archives; tests/dms_walk.h, included here, reads them,
// and tests/lha_writer.h, included too, writes LHA archives.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/dms_walk.h"
#include "tests/lha_writer.h"

namespace testing_support {

// Reads a whole file; fails the current test if it cannot.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);
// True when path is a regular file that this process may execute. Tests that
// need an outside program (an extractor, xdms) skip themselves without it:
//   if (!is_executable(p)) GTEST_SKIP() << p << " is not installed";
bool is_executable(const std::string &path);

// A fresh directory, removed with everything in it on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }
  // Writes name in the directory and returns its full path.
  std::string write(const std::string &name, const std::string &bytes) const;
  std::string read(const std::string &name) const { return read_file(*this / name); }
  bool exists(const std::string &name) const { return file_exists(*this / name); }
  // Names of the directory's entries, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

struct RunOptions {
  std::string cwd;                   // working directory of the child
  std::string input;                 // fed to its standard input
  bool close_stdin = false;          // no standard input at all
  std::string stdout_path;           // standard output to this file instead of a pipe
  std::vector<std::string> env;      // NAME=VALUE added to the environment
  std::vector<std::string> unset;    // names removed from the environment
  std::optional<rlim_t> fsize_limit; // RLIMIT_FSIZE
  std::optional<rlim_t> as_limit;    // RLIMIT_AS
  bool unprivileged = false;         // when run as root, run the child as nobody (see run_dizscan)
  std::vector<std::string> wrapper;  // command words put before the program
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

// A child started by start(), every signal at its default and none blocked.
// A child that is still running when the object goes is killed; one that
// takes more than a minute in all is killed and fails the test.
class Child {
 public:
  Child(pid_t pid, int in_fd, int out_fd, int err_fd, std::string input);
  Child(Child &&other) noexcept;
  Child &operator=(Child &&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Waits until the child stops (SIGSTOP) or ends; true when it stopped.
  bool wait_until_stopped();
  // Waits until the child waits for a lock (in flock(), or sleeping between
  // its tries of one), or ends.
  void wait_until_locking_or_ended();
  void send(int sig);
  // Reads standard output until it holds text, or the child closes it;
  // returns what it has printed so far, which finish() returns too.
  std::string read_until(const std::string &text);
  // Feeds the rest of the input, collects what the child prints until it
  // closes its output, and waits for it to end.
  RunResult finish();
  void feed();

 private:
  bool past_deadline();
  bool reap(int flags);

  pid_t pid_;
  int in_fd_, out_fd_, err_fd_;
  std::string input_;
  std::size_t fed_ = 0;
  std::string out_;
  std::optional<int> wstatus_;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::minutes(1);
};

// The number of the system call in which the process pid sleeps, or -1 when
// it runs or cannot be looked at (as /proc/PID/syscall gives it).
int current_syscall(pid_t pid);

// Starts program with args (args[0] is the invocation name).
Child start(const std::string &program, const std::vector<std::string> &args, const RunOptions &options = {});

// Runs program with args (args[0] is the invocation name) and collects what
// it prints.
RunResult run(const std::string &program, const std::vector<std::string> &args,
              const RunOptions &options = {});

// Runs the built dizscan; its invocation name is "dizscan". With
// DIZSCAN_TEST_VALGRIND=1 in the tests' environment it runs under valgrind's
// memcheck (leak check full) and any error memcheck reports fails the test;
// runs with an as_limit, an fsize_limit or a wrapper of their own run as
// they are. An unprivileged run as root starts a copy of the binary in a
// directory that everyone can enter, so it works from any checkout; the copy
// is made once per test process and removed at its end.
RunResult run_dizscan(const std::vector<std::string> &args, const RunOptions &options = {});

// The binary run_dizscan starts: the built one, or the one that
// DIZSCAN_TEST_BINARY names in the tests' environment (the test command
// runs some end-to-end tests on a static build so).
const std::string &dizscan_binary();

// Whether program's ELF headers name no interpreter: a static program.
bool is_static_program(const std::string &program);

// Starts the built dizscan as it is, never under memcheck.
Child start_dizscan(const std::vector<std::string> &args, const RunOptions &options = {});

// The uid and gid that unprivileged runs use, or the caller's own when the
// tests do not run as root.
uid_t unprivileged_uid();
gid_t unprivileged_gid();
// Makes path owned by the unprivileged user when the tests run as root.
void give_to_unprivileged(const std::string &path);

// GNU time, whose report of a run's peak resident memory (-f %M) holds that
// run's own peak: a child's peak as the kernel counts it includes the memory
// of the process it was forked from, which a small program like this one
// keeps below the peak of the program it runs.
inline constexpr char kGnuTime[] = "/usr/bin/time";

// Peak resident memory in KiB from GNU time's report (-f %M): its last line
// (a failing command's status comes before it); -1 without one.
long peak_kib(const std::string &report);

// The children of the process pid, as /proc lists them; none when it cannot
// be looked at.
std::vector<pid_t> children_of(pid_t pid);

// The state letter of the process pid in /proc/PID/stat (R, S, T for
// stopped, Z, ...), or 0 when it cannot be looked at.
char process_state(pid_t pid);

// What a run on a pseudo-terminal left: all that reached the terminal, and
// standard output when that was no terminal.
struct TerminalRun {
  std::string terminal;
  std::string out;
  int status = -1;  // exit status, or 128 + signal number
};

// Runs program with args (args[0] is the invocation name) in cwd, with its
// standard error on a new pseudo-terminal in raw mode, so that the bytes
// reach it as they are written, and its standard output there too when
// stdout_too says so, else on a pipe; standard input is /dev/null. watch,
// when given, is called with all that reached the terminal so far each time
// more comes. Ends once the program has ended and no process has the
// terminal open any more; after a minute, the safety net, the test fails
// and the program is killed.
TerminalRun run_on_pty(const std::string &program, const std::vector<std::string> &args, const std::string &cwd,
                       bool stdout_too, const std::function<void(const std::string &)> &watch = {});

// Path of the shared corpus folder, or empty when it is absent.
std::string corpus_dir();

// One DMS record as the writer lays it out. Fields left unset get their
// correct values.
struct Record {
  std::uint16_t number = 0;
  std::string data;
  std::optional<std::uint16_t> id;
  std::optional<std::uint32_t> length;
  std::uint16_t mode = 0;
  std::uint16_t spare = 0;
  std::optional<std::uint16_t> data_crc;
  std::optional<std::uint16_t> header_crc;
};

// The 20 header bytes and the data of one record.
std::string record_bytes(const Record &record);

// The record that description entry (-a) appends for text: number 80,
// stored plainly, the 16-bit sum of the text's bytes in the spare field.
std::string desc_record(const std::string &text);

// Builds whole archives: signature, disk header, then records.
class DmsBuilder {
 public:
  DmsBuilder();
  // The 50 opaque bytes of the disk header (padded or cut to 50).
  DmsBuilder &info(const std::string &info);
  DmsBuilder &disk_crc(std::uint16_t crc);
  DmsBuilder &add(const Record &record);
  DmsBuilder &add(std::uint16_t number, const std::string &data);
  // Appends raw bytes, such as a trailing fragment.
  DmsBuilder &raw(const std::string &bytes);
  std::string bytes() const;

 private:
  std::string info_;
  std::optional<std::uint16_t> disk_crc_;
  std::string body_;
};

// One member of a ZIP archive: its name as stored and its bytes.
struct ArchiveMember {
  std::string name;
  std::string data;
};

// Info-ZIP's zip, which the tests make their ZIP archives with.
inline constexpr char kZipProgram[] = "/usr/bin/zip";

// A ZIP archive made by zip, members stored in the order given; options go
// to zip before the archive's name.
std::string zip_archive(const std::vector<ArchiveMember> &members, const std::vector<std::string> &options = {});

// What Info-ZIP's unzip says on standard error for a file that is no ZIP
// archive, named as the command line gave it (unzip itself only knows the
// descriptor it reads).
std::string not_zip(const std::string &name);

// count bytes of every value in a pattern whose period, 251, divides no
// power of two, so that a piece of data lost, doubled or out of place at a
// chunk boundary changes the bytes.
std::string patterned_bytes(std::size_t count);

// Renders bytes as spaced upper-case hex pairs, for readable comparisons.
std::string hex(const std::string &bytes);
// Parses "54 52 00 50" into bytes.
std::string unhex(const std::string &spaced);

}  // namespace testing_support
