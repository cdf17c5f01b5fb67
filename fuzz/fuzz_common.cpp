/*
 * Runs dizscan's check and driver on fuzzer bytes and aborts as soon as their effects differ from
 * what a separate walk of the same bytes predicts. The process-wide setup comes first, because the
 * scratch paths are built on the directory it makes. After that an Iteration collects the messages
 * printed on text, and a StdoutCapture inside run_driver collects standard output through a
 * scratch file. expect_check turns the walk's end into a verdict and exact message, which the
 * expect_ functions compare byte for byte through expect_equal. System call failures in the
 * harness mostly abort too, so that a broken setup does not pass for a clean run.
 */
#include "fuzz/fuzz_common.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dms/check.h"
#include "dms/driver.h"
#include "dms/format.h"
#include "runtime/report.h"
#include "runtime/settings.h"
#include "tests/dms_walk.h"

// A record may claim up to 4 GiB, but no part allocates for its data by
// that claim: an allocation above 64 MiB (far above any input's size) is a
// fault, which AddressSanitizer reports.
extern "C" const char *__asan_default_options() { return "max_allocation_size_mb=64"; }

namespace fuzz {

namespace {

// Empty until init_process stores the name that mkdtemp made; not changed afterwards.
std::string scratch_dir;

void remove_scratch_dir() {
  std::error_code ec;
  // The error_code overload does not report a failed removal by throwing, which would end the
  // process from inside an exit handler.
  std::filesystem::remove_all(scratch_dir, ec);
}

// value as that many upper-case hexadecimal digits.
std::string hex_digits(unsigned value, int digits) {
  std::string out(static_cast<std::size_t>(digits), '0');
  // Fills from the right, four bits a step, so short values keep their leading zeros and bits
  // beyond the given digits are dropped: 0x1A2 with 4 digits gives "01A2".
  for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = "0123456789ABCDEF"[value & 0xF];
  return out;
}

// The second line of a CRC report, for the CRC the walk stopped at.
std::string found_line(const testing_support::Walk &walk) {
  return "     Found " + hex_digits(walk.stored_crc, 4) + " but calculated " + hex_digits(walk.computed_crc, 4) +
         "!\r\n";
}

// "track(5)", "banner(0)": how the check names a record.
std::string record_name(std::uint16_t number) {
  return (number != 0 ? "track(" : "banner(") + std::to_string(number) + ")";
}

// Shows bytes as C-escaped text for a failure report.
std::string escaped(const std::string &bytes) {
  std::string out;
  for (char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    // A backslash is doubled so that a literal "\x00" in the data cannot be mistaken for an
    // escaped zero byte.
    if (c == '\\') out += "\\\\";
    else if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
    else out += "\\x" + hex_digits(c, 2);
  }
  return out;
}

// Runs once, before the first input.
void init_process() {
  const char *tmp = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X in place, so the pattern must be a writable string, and
  // afterwards it holds the real directory name. An empty TMPDIR counts as unset.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dizscan-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("fuzz: mkdtemp");
    std::abort();
  }
  scratch_dir = pattern;
  std::atexit(remove_scratch_dir);

  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
    std::perror("fuzz: /dev/null");
    std::abort();
  }
  close(null_fd);
}

}  // namespace

std::string scratch_path(const char *name) { return scratch_dir + "/" + name; }

std::string write_scratch(const char *name, const std::uint8_t *data, std::size_t size) {
  const std::string path = scratch_path(name);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("fuzz: open scratch file");
    std::abort();
  }
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. With size 0
  // it is skipped and the file is left empty.
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      std::perror("fuzz: write scratch file");
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return path;
}

std::optional<std::string> read_scratch(const char *name) {
  const int fd = open(scratch_path(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    std::perror("fuzz: open scratch file");
    std::abort();
  }
  std::string bytes;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
  close(fd);
  if (n < 0) {
    std::perror("fuzz: read scratch file");
    std::abort();
  }
  return bytes;
}

std::string scratch_subdir(const char *name) {
  const std::string path = scratch_path(name);
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    std::perror("fuzz: mkdir scratch subdirectory");
    std::abort();
  }
  return path;
}

std::vector<std::string> dir_entries(const std::string &path) {
  std::vector<std::string> names;
  std::error_code ec;
  // If the directory cannot be opened, the iterator equals the end and the loop does not run; ec
  // then tells that from an empty directory. The names come in no particular order.
  for (const auto &entry : std::filesystem::directory_iterator(path, ec)) names.push_back(entry.path().filename());
  if (ec) {
    std::fprintf(stderr, "fuzz: cannot list %s: %s\n", path.c_str(), ec.message().c_str());
    std::abort();
  }
  return names;
}

Iteration::Iteration() {
  t_Disk = {};
  t_Track = {};
  unlink(scratch_path("file_id.diz").c_str());
  // The stream allocates buffer_ itself and brings buffer_ and size_ up to date only on a flush or
  // close.
  stream_ = open_memstream(&buffer_, &size_);
  if (stream_ == nullptr) {
    std::perror("fuzz: open_memstream");
    std::abort();
  }
  text = stream_;
}

Iteration::~Iteration() {
  // text must leave the stream before it is closed, or later output would go to a dead FILE. The
  // buffer is freed only after fclose, which may still write to it.
  text = stdout;
  std::fclose(stream_);
  std::free(buffer_);
  if (saved_cwd_ >= 0) {
    if (fchdir(saved_cwd_) != 0) {
      std::perror("fuzz: fchdir");
      std::abort();
    }
    close(saved_cwd_);
  }
}

void Iteration::enter_scratch_dir() {
  // Only the first call saves the directory; a second one would otherwise save the scratch
  // directory as the place to return to.
  if (saved_cwd_ < 0) saved_cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (saved_cwd_ < 0 || chdir(scratch_dir.c_str()) != 0) {
    std::perror("fuzz: chdir");
    std::abort();
  }
}

std::string Iteration::messages() {
  // Without the flush, buffer_ and size_ could lag behind what was printed. The text accumulates
  // over the iteration, so a later call returns the earlier messages as well.
  std::fflush(stream_);
  return std::string(buffer_, size_);
}

Expected expect_check(const std::uint8_t *data, std::size_t size) {
  using testing_support::WalkEnd;
  const std::string_view archive(reinterpret_cast<const char *>(data), size);
  const testing_support::Walk walk = testing_support::walk_archive(archive);
  const testing_support::WalkedRecord &at = walk.stopped;
  Expected e;
  e.records = walk.records;
  e.records_end = walk.records_end;
  // The verdict stays 0 in every case but kWhole, and the message stays empty only there.
  switch (walk.end) {
    case WalkEnd::kWhole:
      e.verdict = 1;
      break;
    case WalkEnd::kNoSignature: {
      const std::string_view got = archive.substr(0, 4);
      // The quoted signature stops at its first zero byte, as a C string would: the bytes "PK", 0,
      // 0 give 'PK'. Without a zero byte, find returns npos and substr keeps all of the up to four
      // bytes.
      e.message = "   Not a DMS file! '" + std::string(got.substr(0, got.find('\0'))) + "' != 'DMS!'\r\n";
      break;
    }
    case WalkEnd::kShortDiskHeader:
      e.message = "   Could not read DMS header!\r\n";
      break;
    case WalkEnd::kDiskCrc:
      e.message = "   Corrupt DMS file, DMS header CRC is invalid.\r\n" + found_line(walk);
      break;
    case WalkEnd::kNotTR:
      e.message = "   Corrupt DMS file, offset start did not contain 'TR'!\r\n";
      break;
    case WalkEnd::kHeaderCrc:
      e.message = "   Corrupt DMS file, " + record_name(at.number) + " header CRC is invalid.\r\n" + found_line(walk);
      break;
    case WalkEnd::kShortData:
      // This message says "track" for record 0 too, so record_name, which would say "banner(0)",
      // is not used here.
      e.message = "  Corrupt DMS file, short read in track " + std::to_string(at.number) + "\r\n";
      break;
    case WalkEnd::kDataCrc:
      e.message = "  Corrupt DMS file, " + record_name(at.number) + " data CRC is invalid.\r\n" + found_line(walk);
      break;
  }
  return e;
}

void fail(const char *what, const std::string &expected, const std::string &actual) {
  std::fprintf(stderr, "fuzz: %s differs\n  expected: \"%s\"\n  actual:   \"%s\"\n", what, escaped(expected).c_str(),
               escaped(actual).c_str());
  std::abort();
}

void expect_equal(const char *what, const std::string &expected, const std::string &actual) {
  if (expected != actual) fail(what, expected, actual);
}

void expect_messages(const Expected &want, const std::string &printed) {
  expect_equal("messages", want.message, printed);
}

void expect_unchanged(const char *name, const std::uint8_t *data, std::size_t size) {
  expect_equal(name, std::string(reinterpret_cast<const char *>(data), size),
               read_scratch(name).value_or("(deleted)"));
}

StdoutCapture::StdoutCapture() {
  // Bytes still buffered belong to the old target and must go out before the descriptor is
  // switched.
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  const int fd = open(scratch_path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (saved_ < 0 || fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
    std::perror("fuzz: capture standard output");
    std::abort();
  }
  close(fd);
}

StdoutCapture::~StdoutCapture() {
  // Flushed while the descriptor still points at the scratch file; after dup2 the pending bytes
  // would land on the restored output.
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
}

std::string StdoutCapture::bytes() {
  std::fflush(stdout);
  return read_scratch("stdout").value_or("");
}

int status_of(Result result) { return is_failure(result) ? 1 : 0; }

std::string run_driver(const std::string &path, const Options &options, int &status) {
  StdoutCapture capture;
  // The result is read while capture is alive, and its destructor restores standard output on
  // return. Messages on text are not part of it; the caller's Iteration holds those.
  status = status_of(dms_file(path.c_str(), options));
  return capture.bytes();
}

void expect_rejected(const Expected &want, const std::string &printed, const std::string &out, int status,
                     const std::uint8_t *data, std::size_t size) {
  expect_messages(want, printed);
  expect_equal("exit status", "1", std::to_string(status));
  expect_equal("standard output", "", out);
  expect_unchanged("fuzz.dms", data, size);
}

}  // namespace fuzz

// libFuzzer calls this once before any input, and a nonzero return is not used: init_process
// aborts on failure instead.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::init_process();
  return 0;
}
