// Fuzz target: the LHA reader on any bytes. Debian's liblhasa is not built
// with the sanitizers, so what is judged here is what dizscan decides, against
// the tests' own walk of the headers (tests/lha_walk.h): the member shown, the
// bytes shown of a stored one and the CRC verdict on them, a clean end, or
// the offset of the header that could not be read. Inputs the walk cannot
// judge still run, under the sanitizers, and must give a result the reader
// returns and at most one message line.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_common.h"
#include "lha/lha.h"
#include "runtime/bounds.h"
#include "runtime/config.h"
#include "runtime/settings.h"
#include "tests/dms_walk.h"
#include "tests/lha_walk.h"

namespace {

using testing_support::LhaWalkEnd;

// Sends the stdio stream stderr, through which the reader's messages go, to
// memory while it lives. The sanitizers and libFuzzer write to descriptor 2
// itself, so their reports stay where they are.
class StderrToMemory {
 public:
  StderrToMemory() : saved_(stderr), stream_(open_memstream(&buffer_, &size_)) {
    if (stream_ == nullptr) {
      std::perror("fuzz: open_memstream");
      std::abort();
    }
    stderr = stream_;
  }
  ~StderrToMemory() {
    stderr = saved_;
    std::fclose(stream_);
    std::free(buffer_);
  }
  StderrToMemory(const StderrToMemory &) = delete;
  StderrToMemory &operator=(const StderrToMemory &) = delete;

  std::string bytes() {
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }

 private:
  FILE *saved_;
  char *buffer_ = nullptr;
  std::size_t size_ = 0;
  FILE *stream_;
};

struct Outcome {
  Result result;
  std::string out, err;
};

Outcome read_archive(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("fuzz: open the archive");
    std::abort();
  }
  Outcome o;
  {
    fuzz::StdoutCapture out;
    StderrToMemory err;
    // Each input is a name of its own, with the time of one.
    start_name_clock();
    o.result = show_lha_description(fd, path.c_str());
    o.out = out.bytes();
    o.err = err.bytes();
  }
  close(fd);
  return o;
}

void expect_result(Result want, Result got) { fuzz::expect_equal("result", result_name(want), result_name(got)); }

// What the walk says of the description, the last member it read.
void judge_description(const testing_support::LhaWalk &walk, const std::string &archive, const std::string &path,
                       const Outcome &o) {
  const testing_support::LhaWalkedMember &m = walk.members.back();
  // Only stored data can be judged byte for byte, and an 'm' member may be
  // handed out without a MacBinary header.
  if (m.method != "-lh0-" || m.os == 'm') return;
  const std::string stored = archive.substr(m.data_offset, static_cast<std::size_t>(m.packed));
  if (m.packed != m.length) return;
  const std::string damaged = "Damaged FILE_ID.DIZ in " + path + ": ";
  if (stored.size() == m.length) {
    fuzz::expect_equal("standard output", stored, o.out);
    const bool intact = testing_support::reference_crc(stored) == m.crc;
    expect_result(intact ? Result::kOk : Result::kDamaged, o.result);
    const std::string n = std::to_string(m.length);
    fuzz::expect_equal("messages", intact ? "" : damaged + n + " of " + n + " bytes, CRC error\n", o.err);
    return;
  }
  // Cut short: a part of what is there, and the lengths named.
  if (o.out.size() > stored.size() || stored.compare(0, o.out.size(), o.out) != 0)
    fuzz::fail("standard output (a prefix of the stored data)", stored, o.out);
  expect_result(Result::kDamaged, o.result);
  fuzz::expect_equal("messages",
                     damaged + std::to_string(o.out.size()) + " of " + std::to_string(m.length) + " bytes, CRC error\n",
                     o.err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::Iteration iteration;
  const std::string path = fuzz::write_scratch("fuzz.lha", data, size);
  const Outcome o = read_archive(path);
  const std::string archive(reinterpret_cast<const char *>(data), size);

  // Whatever the input: a result the reader gives, messages only with a
  // failure, and never more than one line of them.
  const bool failure = is_failure(o.result);
  if (o.result == Result::kUnsupported || (failure == o.err.empty()))
    fuzz::fail("result and messages", "a failure exactly when there is a message", result_name(o.result) + (": " + o.err));
  if (!o.err.empty() && o.err.find('\n') != o.err.size() - 1) fuzz::fail("messages", "one line", o.err);
  // A description longer than the bound is shown up to it, and said so.
  const bool cut = o.result == Result::kFailed &&
                   o.err == path + ": the description is longer than " + DIZSCAN_DESC_LIMIT_TEXT + "; the rest was not shown.\n";
  if (cut && o.out.size() != kDescLimit)
    fuzz::fail("standard output", "the bound's worth of the description", std::to_string(o.out.size()) + " bytes");
  if (o.result != Result::kOk && o.result != Result::kDamaged && !cut && !o.out.empty())
    fuzz::fail("standard output", "nothing without a description", o.out);

  const testing_support::LhaWalk walk = testing_support::walk_lha(archive);
  switch (walk.end) {
    case LhaWalkEnd::kUnsure:
      break;
    case LhaWalkEnd::kDescription:
      if (!cut) judge_description(walk, archive, path, o);
      break;
    case LhaWalkEnd::kClean:
      expect_result(Result::kNoDescription, o.result);
      break;
    case LhaWalkEnd::kUnreadable:
      expect_result(Result::kDamaged, o.result);
      fuzz::expect_equal("messages",
                         path + " is not a readable LHA archive (no readable header at offset " +
                             std::to_string(walk.stopped_at) + ")\n",
                         o.err);
      break;
  }
  fuzz::expect_unchanged("fuzz.lha", data, size);
  return 0;
}
