// Shared pieces of the fuzz targets: a private scratch directory, the
// archive written from the fuzzer's bytes, the reset of the process-wide
// state before each input, and an independent walk of the archive bytes
// that says what the check must report.
//
// The common LLVMFuzzerInitialize creates the scratch directory (under
// TMPDIR, else /tmp) and sends standard output to /dev/null, so shown
// descriptions do not flood the terminal; libFuzzer reports on standard
// error. The directory is removed at a normal exit; after a crash it stays,
// with the last input in it. A target defines only LLVMFuzzerTestOneInput
// and keeps one Iteration alive for the whole of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "runtime/options.h"
#include "runtime/result.h"
#include "tests/dms_walk.h"

namespace fuzz {

// Full path of name inside the scratch directory.
std::string scratch_path(const char *name);

// Writes the bytes as the scratch file name, replacing an earlier one, and
// returns its full path. Aborts when the file cannot be written.
std::string write_scratch(const char *name, const std::uint8_t *data, std::size_t size);

// The bytes of a scratch file, or nullopt when it does not exist.
std::optional<std::string> read_scratch(const char *name);

// Creates the directory name inside the scratch directory unless it exists,
// and returns its full path. Aborts when it cannot be made.
std::string scratch_subdir(const char *name);

// The names in the directory at path, "." and ".." left out.
std::vector<std::string> dir_entries(const std::string &path);

// One input's run: resets the shared header records, removes what the previous input left in the scratch directory,
// and points text at a memory stream. The destructor puts text back on
// standard output and leaves the scratch directory if it was entered.
class Iteration {
 public:
  Iteration();
  ~Iteration();
  Iteration(const Iteration &) = delete;
  Iteration &operator=(const Iteration &) = delete;

  // Makes the scratch directory the working directory until the end of the
  // iteration, for code that writes file_id.diz. libFuzzer writes a crash
  // artifact relative to the working directory unless -artifact_prefix is
  // an absolute path.
  void enter_scratch_dir();

  // Everything printed on text so far.
  std::string messages();

 private:
  char *buffer_ = nullptr;
  std::size_t size_ = 0;
  FILE *stream_ = nullptr;
  int saved_cwd_ = -1;
};

// What check_dms must give for an archive.
struct Expected {
  int verdict = 0;
  std::string message;        // printed on text
  std::vector<testing_support::WalkedRecord> records;  // the records that verified, in file order
  std::size_t records_end = 56;  // where the last of them ends
};

// Walks the archive bytes in memory with the tests' own walk
// (tests/dms_walk.h) and words its verdict as the check must.
Expected expect_check(const std::uint8_t *data, std::size_t size);

// Prints what differed and aborts, so libFuzzer keeps the input.
[[noreturn]] void fail(const char *what, const std::string &expected, const std::string &actual);

// Compares and fails on a difference.
void expect_equal(const char *what, const std::string &expected, const std::string &actual);

// Fails unless printed is the message the check must give.
void expect_messages(const Expected &want, const std::string &printed);

// Fails unless the scratch file name still holds exactly the input bytes.
void expect_unchanged(const char *name, const std::uint8_t *data, std::size_t size);

// Sends standard output, the descriptor and the stream, to the scratch file
// "stdout" while it lives.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture &) = delete;
  StdoutCapture &operator=(const StdoutCapture &) = delete;

  // Everything written on standard output since the capture began.
  std::string bytes();

 private:
  int saved_ = -1;
};

// The exit status that the command line makes of one name's result.
int status_of(Result result);

// Runs the driver (dms_file) on path as options say, with standard output
// sent to a scratch file (the common initialisation has it on /dev/null
// otherwise), and returns what it printed there; status is the exit status
// its result gives.
std::string run_driver(const std::string &path, const Options &options, int &status);

// Fails unless the driver's run on an archive that fails the check printed
// the check's messages and nothing on standard output (out), gave the exit
// status 1 and left "fuzz.dms" holding exactly data.
void expect_rejected(const Expected &want, const std::string &printed, const std::string &out, int status,
                     const std::uint8_t *data, std::size_t size);

}  // namespace fuzz
