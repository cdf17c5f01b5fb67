// The read-ahead on its own: take() and read() on files and pipes, with read
// calls interrupted or failing under the fault shim; the chunk's size for
// small and big files. Then the check through the binary, which reads big
// archives through a chunk of ReadAhead::kChunk: records that cross chunk
// boundaries or outgrow a chunk, and forged lengths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "checksum/crc16.h"
#include "dms/format.h"
#include "io/fd.h"
#include "io/read_ahead.h"
#include "tests/e2e.h"
#include "tests/fault.h"

using namespace testing_support;

namespace {

constexpr std::size_t kChunk = ReadAhead::kChunk;

// Bytes that differ from their neighbours and repeat only after far more
// than a chunk, so a byte from the wrong place shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 167 + i / 251);
  return bytes;
}

// One request: take or read count bytes; got is what it must give.
struct Op {
  char kind;  // 't' take, 'r' read
  std::size_t count;
  ssize_t got;
};

// Runs ops on input over the bytes of file, checking what each hands out
// and the offset after it. A take that comes up short hands out nothing; a
// short read hands out what it got.
void expect_ops(ReadAhead &input, const std::string &file, const std::vector<Op> &ops) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op &op = ops[i];
    SCOPED_TRACE("request " + std::to_string(i) + ": " + op.kind + std::to_string(op.count));
    std::string bytes;
    ssize_t got;
    if (op.kind == 't') {
      const ReadAhead::Taken taken = input.take(op.count);
      got = taken.got;
      if (got == static_cast<ssize_t>(op.count)) bytes.assign(reinterpret_cast<const char *>(taken.bytes), op.count);
    } else {
      bytes.resize(op.count);
      got = input.read(bytes.data(), op.count);
      bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    EXPECT_EQ(got, op.got);
    if (got == static_cast<ssize_t>(op.count) || op.kind == 'r') {
      EXPECT_TRUE(bytes == file.substr(at, bytes.size())) << "wrong bytes from offset " << at;
      at += bytes.size();
    }
    EXPECT_EQ(input.offset(), at);
  }
}

TEST(ReadAhead, TakesAndReadsHandOutTheFileInOrder) {
  const ssize_t chunk = static_cast<ssize_t>(kChunk);
  const struct {
    const char *name;
    std::size_t size;
    std::vector<Op> ops;
  } cases[] = {
      {"records within one chunk",
       50000,
       {{'t', 20, 20}, {'t', 11264, 11264}, {'r', 20, 20}, {'t', 0, 0}, {'t', 11264, 11264}, {'t', 1, 1}}},
      {"takes across the chunk's end",
       3 * kChunk + 110,
       {{'t', kChunk - 10, chunk - 10},
        {'t', 100, 100},
        {'t', kChunk, chunk},
        {'t', 20, 20},
        {'t', kChunk, chunk},
        {'t', 1, 0}}},
      {"exactly a chunk, twice", 2 * kChunk, {{'t', kChunk, chunk}, {'t', kChunk, chunk}, {'t', 1, 0}}},
      {"a chunk after one byte", kChunk + 1, {{'t', 1, 1}, {'t', kChunk, chunk}, {'t', 1, 0}, {'r', 1, 0}}},
      {"a chunk after a chunk less one", 2 * kChunk, {{'t', kChunk - 1, chunk - 1}, {'t', kChunk, chunk}, {'t', 2, 1}}},
      {"short at the end, then what is there",
       1000,
       {{'t', ReadAhead::chunk_for(1000), 1000}, {'t', 1000, 1000}, {'t', 1, 0}, {'t', 0, 0}, {'r', 5, 0}}},
      {"short across the chunk's end",
       kChunk + 5000,
       {{'t', kChunk - 3, chunk - 3}, {'t', kChunk, 5003}, {'t', 5003, 5003}, {'t', 1, 0}}},
      // A read of more than a chunk goes past it into the caller's buffer.
      {"reads longer than a chunk between takes",
       4 * kChunk,
       {{'t', 7, 7},
        {'r', 2 * kChunk, 2 * chunk},
        {'t', kChunk - 7, chunk - 7},
        {'r', kChunk + 9, chunk},
        {'t', 1, 0}}},
      {"reads within and across chunks",
       2 * kChunk,
       {{'r', 30, 30}, {'t', kChunk - 40, chunk - 40}, {'r', 100, 100}, {'t', 5, 5}}},
      {"an empty file", 0, {{'t', 0, 0}, {'t', 1, 0}, {'r', 1, 0}}},
  };
  ScratchDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = pattern(c.size);
    const Fd fd = open_file(dir.write("f", file).c_str(), O_RDONLY);
    ASSERT_TRUE(fd.valid());
    ReadAhead input(fd.get(), 0);
    EXPECT_EQ(input.max_take(), ReadAhead::chunk_for(c.size));
    expect_ops(input, file, c.ops);
  }
}

TEST(ReadAhead, TheChunkIsNoLargerThanASmallFileNeeds) {
  const struct {
    std::size_t size, start, chunk;
  } cases[] = {
      {0, 0, ReadAhead::kAlign},
      {1, 0, ReadAhead::kAlign},
      {ReadAhead::kAlign + 1, 0, 2 * ReadAhead::kAlign},
      {902840, 902840 - 1000, 1024},
      {50000, 0, 50048},
      {kChunk - 1, 0, kChunk},
      {kChunk, 0, kChunk},
      {3 * kChunk, 0, kChunk},
      {3 * kChunk, 2 * kChunk, kChunk},
      {ReadAhead::kBigFile - 1, 0, kChunk},
      {ReadAhead::kBigFile, 0, ReadAhead::kBigChunk},
      {ReadAhead::kBigFile + 10, 10, ReadAhead::kBigChunk},
      {ReadAhead::kBigFile + 10, 11, kChunk},
      {100, 200, ReadAhead::kAlign},  // a start past the end
  };
  ScratchDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " from " + std::to_string(c.start));
    EXPECT_EQ(ReadAhead::chunk_for(c.size > c.start ? c.size - c.start : 0), c.chunk);
    const std::string file = pattern(c.size);
    const Fd fd = open_file(dir.write("f", file).c_str(), O_RDONLY);
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(lseek(fd.get(), static_cast<off_t>(c.start), SEEK_SET), static_cast<off_t>(c.start));
    ReadAhead input(fd.get(), c.start);
    EXPECT_EQ(input.max_take(), c.chunk);
    // All the file holds, in one take when it fits the chunk.
    const std::size_t left = c.size > c.start ? c.size - c.start : 0;
    if (left <= c.chunk) {
      const ReadAhead::Taken taken = input.take(left);
      ASSERT_EQ(taken.got, static_cast<ssize_t>(left));
      EXPECT_TRUE(std::string(reinterpret_cast<const char *>(taken.bytes), left) == file.substr(std::min(c.start, c.size), left));
    }
  }
  // A pipe's size is not known: a full chunk.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const Fd read_end(ends[0]), write_end(ends[1]);
  EXPECT_EQ(ReadAhead(read_end.get(), 0).max_take(), kChunk);
}

TEST(ReadAhead, ReadersAtOnceKeepTheirOwnBytes) {
  // The chunk kept for the run goes to one reader at a time: two readers
  // open together, of a small and a big file, each hand out their own file,
  // and so does one made after the first is gone.
  ScratchDir dir;
  const std::string small = pattern(3 * kChunk + 7);
  std::string big = pattern(ReadAhead::kBigFile + 5);
  std::reverse(big.begin(), big.end());
  const Fd small_fd = open_file(dir.write("small", small).c_str(), O_RDONLY);
  const Fd big_fd = open_file(dir.write("big", big).c_str(), O_RDONLY);
  ASSERT_TRUE(small_fd.valid() && big_fd.valid());
  const ssize_t chunk = static_cast<ssize_t>(kChunk);
  const ssize_t big_chunk = static_cast<ssize_t>(ReadAhead::kBigChunk);
  {
    ReadAhead first(small_fd.get(), 0);
    ReadAhead second(big_fd.get(), 0);
    ASSERT_EQ(second.max_take(), ReadAhead::kBigChunk);
    // Alternating takes, each refilling its chunk while the other's bytes
    // are held.
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const ReadAhead::Taken a = first.take(kChunk);
      const ReadAhead::Taken b = second.take(ReadAhead::kBigChunk);
      ASSERT_EQ(a.got, chunk);
      ASSERT_EQ(b.got, big_chunk);
      EXPECT_EQ(std::memcmp(a.bytes, small.data() + i * kChunk, kChunk), 0);
      EXPECT_EQ(std::memcmp(b.bytes, big.data() + i * ReadAhead::kBigChunk, ReadAhead::kBigChunk), 0);
    }
  }
  ASSERT_EQ(lseek(small_fd.get(), 0, SEEK_SET), 0);
  ReadAhead third(small_fd.get(), 0);
  expect_ops(third, small, {{'t', 20, 20}, {'t', kChunk, chunk}, {'r', 2 * kChunk, 2 * chunk - 13}, {'t', 1, 0}});
}

TEST(ReadAhead, ASmallFileThatGrowsIsReadToItsNewEnd) {
  // The chunk was sized at the start; what is written after it comes
  // through takes of at most the chunk and reads of more.
  ScratchDir dir;
  const std::string file = pattern(3 * kChunk);
  const std::string path = dir.write("f", file.substr(0, 500));
  const Fd fd = open_file(path.c_str(), O_RDONLY);
  ASSERT_TRUE(fd.valid());
  ReadAhead input(fd.get(), 0);
  const std::size_t chunk = input.max_take();
  ASSERT_EQ(chunk, ReadAhead::chunk_for(500));
  dir.write("f", file);
  const auto got = [](std::size_t n) { return static_cast<ssize_t>(n); };
  expect_ops(input, file,
             {{'t', 100, 100}, {'t', chunk, got(chunk)}, {'r', kChunk, got(kChunk)}, {'t', chunk, got(chunk)},
              {'r', 3 * kChunk, got(3 * kChunk - 100 - 2 * chunk - kChunk)}, {'t', 1, 0}});
}

TEST(ReadAhead, TakesLieInPlaceAndAStraddlingOneMovesToTheStart) {
  ScratchDir dir;
  const std::string file = pattern(2 * kChunk);
  const Fd fd = open_file(dir.write("f", file).c_str(), O_RDONLY);
  ASSERT_TRUE(fd.valid());
  ReadAhead input(fd.get(), 0);
  const ReadAhead::Taken first = input.take(100);
  const ReadAhead::Taken second = input.take(11264);
  const ReadAhead::Taken rest = input.take(kChunk - 100 - 11264 - 10);
  ASSERT_EQ(rest.got, static_cast<ssize_t>(kChunk - 100 - 11264 - 10));
  EXPECT_EQ(second.bytes, first.bytes + 100);
  EXPECT_EQ(rest.bytes, second.bytes + 11264);
  // The ten bytes left in the chunk and 90 behind them: moved to the chunk's
  // start, at the same offset from a cache line as in the file.
  const ReadAhead::Taken across = input.take(100);
  ASSERT_EQ(across.got, 100);
  EXPECT_EQ(std::memcmp(across.bytes, file.data() + kChunk - 10, 100), 0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first.bytes) % ReadAhead::kAlign, 0u);
  EXPECT_EQ(across.bytes - first.bytes, static_cast<std::ptrdiff_t>((kChunk - 10) % ReadAhead::kAlign));
}

TEST(ReadAhead, TakesFromAPipeGatherPartialReads) {
  // The pipe hands out at most what it buffers, far less than a chunk, in
  // whatever pieces the writer's timing makes.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  Fd read_end(ends[0]);
  const std::string file = pattern(3 * kChunk + 123);
  std::thread writer([&file, fd = ends[1]] {
    for (std::size_t at = 0; at < file.size(); at += 4099)
      write_full(fd, file.data() + at, std::min<std::size_t>(4099, file.size() - at));
    close(fd);
  });
  {
    ReadAhead input(read_end.get(), 0);
    const ssize_t chunk = static_cast<ssize_t>(kChunk);
    const ssize_t last = static_cast<ssize_t>(file.size() - (2 * kChunk + 20 + 11264));
    expect_ops(input, file,
               {{'t', kChunk, chunk}, {'t', 20, 20}, {'t', 11264, 11264}, {'r', 5, 5}, {'t', kChunk, chunk},
                {'t', kChunk, last - 5}, {'t', static_cast<std::size_t>(last - 5), last - 5}, {'t', 1, 0}});
  }
  // Drain what a failure above left, so that the writer ends.
  char sink[4096];
  while (read(read_end.get(), sink, sizeof sink) > 0) {
  }
  writer.join();
}

// What read_ahead_driver prints for ops on the bytes of file, with the op at
// failing, if any, failing with EIO.
std::string driver_lines(const std::string &file, const std::vector<std::string> &ops, std::size_t failing = SIZE_MAX) {
  std::string lines;
  std::size_t at = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const std::size_t count = std::stoul(ops[i].substr(1));
    if (i == failing) {
      lines += ops[i] + " -1 " + std::strerror(EIO) + "\n";
      continue;
    }
    const std::size_t got = std::min(count, file.size() - at);
    lines += ops[i] + " " + std::to_string(got);
    if (got == count) {
      char crc[8];
      const auto *bytes = reinterpret_cast<const std::uint8_t *>(file.data() + at);
      std::snprintf(crc, sizeof crc, " %04X", DoBlockCRC(bytes, static_cast<std::uint32_t>(count)));
      lines += crc;
      at += count;
    } else if (ops[i][0] == 'r') {
      at += got;
    }
    lines += "\n";
  }
  return lines;
}

class ReadAheadFaults : public EndToEnd {
 protected:
  // Runs the driver on kFile with the nth read of it failing with error; no
  // read fails when nth is 0.
  RunResult run_driver(const std::vector<std::string> &ops, int nth, const char *error) {
    std::vector<std::string> args{"read_ahead_driver", kFile};
    args.insert(args.end(), ops.begin(), ops.end());
    std::filesystem::remove(mark);
    RunOptions options{.cwd = dir.path()};
    if (nth > 0) options.env = fault_env({.call = "read", .nth = nth, .error = error, .path = kFile, .mark = mark});
    return testing_support::run(READ_AHEAD_DRIVER, args, options);
  }

  static constexpr char kFile[] = "data.bin";
  const std::string mark = dir / "fault-injected";
};

TEST_F(ReadAheadFaults, InterruptedReadsAreResumed) {
  const std::string file = pattern(3 * kChunk + 100);
  dir.write(kFile, file);
  const std::string chunk = std::to_string(kChunk);
  const std::vector<std::string> ops{"t20",       "t11264",    "t" + chunk, "r" + std::to_string(kChunk + 1000),
                                     "r20",       "t" + chunk, "t" + chunk, "t3000",
                                     "r10"};
  const std::string whole = driver_lines(file, ops);
  ASSERT_EQ(run_driver(ops, 0, "").out, whole);
  int nth = 1;
  for (; nth < 100; ++nth) {
    SCOPED_TRACE("interrupted read " + std::to_string(nth));
    const RunResult r = run_driver(ops, nth, "EINTR");
    EXPECT_EQ(r.out, whole);
    EXPECT_EQ(r.status, 0);
    if (!file_exists(mark) || HasFailure()) break;
  }
  EXPECT_GT(nth, 4) << "too few reads were interrupted";
}

TEST_F(ReadAheadFaults, AFailedTakeHandsOutNothing) {
  // Each read call fails in turn: the take that made it reports the error,
  // and every other request gives what it gives without a fault, since the
  // next take gets the bytes the failed one would have.
  const std::string file = pattern(2 * kChunk + 50);
  dir.write(kFile, file);
  const std::string chunk = "t" + std::to_string(kChunk);
  const std::vector<std::string> ops{"t20", "t20", chunk, "t100", chunk, chunk, "t1"};
  ASSERT_EQ(run_driver(ops, 0, "").out, driver_lines(file, ops));
  int nth = 1;
  for (; nth < 100; ++nth) {
    SCOPED_TRACE("failing read " + std::to_string(nth));
    const RunResult r = run_driver(ops, nth, "EIO");
    EXPECT_EQ(r.status, 0);
    if (!file_exists(mark)) break;
    const std::size_t failed_at = r.out.find(" -1 ");
    ASSERT_NE(failed_at, std::string::npos) << r.out;
    const auto failing = static_cast<std::size_t>(std::count(r.out.begin(), r.out.begin() + failed_at, '\n'));
    EXPECT_EQ(r.out, driver_lines(file, ops, failing));
    if (HasFailure()) break;
  }
  EXPECT_GT(nth, 3) << "too few reads failed";
}

// Tracks of 11 KiB, so that records straddle every chunk boundary.
DmsBuilder tracks(int count) {
  DmsBuilder archive;
  for (int i = 0; i < count; ++i)
    archive.add(static_cast<std::uint16_t>(i % 80), std::string(11 * 1024, static_cast<char>('a' + i % 26)));
  return archive;
}

class ReadAheadCheck : public EndToEnd {};

TEST_F(ReadAheadCheck, VerdictsAcrossChunks) {
  const struct {
    const char *name;
    std::string archive;
    std::string out;
    int status;
  } cases[] = {
      {"records across chunk boundaries", tracks(60).add(80, "desc\n").bytes(), "desc\n", 0},
      {"record larger than a chunk", DmsBuilder().add(1, "x").add(2, std::string(kChunk + 1000, 'B')).add(80, "d").bytes(),
       "d", 0},
      {"record of exactly a chunk after an odd one",
       DmsBuilder().add(1, "odd").add(2, std::string(kChunk, 'C')).add(80, "e").bytes(), "e", 0},
      {"data crc error in the third chunk", tracks(50).add({.number = 7, .data = "abc", .data_crc = 0x1111}).bytes(),
       "  Corrupt DMS file, track(7) data CRC is invalid.\r\n     Found 1111 but calculated 9738!\r\n", 1},
      {"header across a chunk boundary", DmsBuilder().add(1, std::string(kChunk - 86, 'H')).add(80, "h").bytes(), "h",
       0},
      {"big record cut short", DmsBuilder().add({.number = 3, .data = std::string(kChunk * 2, 'D'), .length = kChunk * 3}).bytes(),
       "  Corrupt DMS file, short read in track 3\r\n", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("x.dms", c.archive);
    const RunResult r = run({"x.dms"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(run({"-t", "x.dms"}).status, c.status);
  }
}

TEST_F(ReadAheadCheck, EachArchiveIsScannedFromItsOwnCheck) {
  // The scan starts where the check met the description; a start left over
  // from the archive before would miss or misplace it.
  dir.write("deep.dms", tracks(30).add(80, "deep\n").add(80, "second\n").bytes());
  dir.write("shallow.dms", DmsBuilder().add(80, "shallow\n").add(1, std::string(400000, 'S')).bytes());
  dir.write("none.dms", DmsBuilder().add(1, "x").raw("TR").bytes());
  const RunResult r = run({"deep.dms", "none.dms", "shallow.dms", "deep.dms"});
  EXPECT_EQ(r.out, "deep\nshallow\ndeep\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(ReadAheadCheck, ForgedLengthDoesNotPullTheFileIntoMemory) {
  if (!is_executable("/usr/bin/time")) GTEST_SKIP() << "needs GNU time (/usr/bin/time)";
  // A record claiming 0xFFFFFFF0 bytes, once at the very end and once with
  // 48 MiB of file after it: reading what is there into the record's buffer
  // would make those 48 MiB resident. The two runs are compared, since the
  // allocation alone costs a sanitizer build much memory of its own.
  constexpr std::size_t kRest = 48u << 20;
  const DmsBuilder forged =
      DmsBuilder().add(1, "first").add({.number = 2, .data = "", .length = 0xFFFFFFF0u, .data_crc = 0});
  dir.write("at_end.dms", forged.bytes());
  dir.write("before_more.dms", DmsBuilder(forged).raw(std::string(kRest, 'F')).bytes());
  const std::string rss = dir / "rss";
  const std::vector<std::string> time_rss{"/usr/bin/time", "-f", "%M", "-o", rss};

  long peak[2];
  const char *names[2] = {"at_end.dms", "before_more.dms"};
  for (int i = 0; i < 2; ++i) {
    const RunResult r = run({"-t", names[i]}, {.wrapper = time_rss});
    EXPECT_EQ(r.out, "  Corrupt DMS file, short read in track 2\r\n") << names[i];
    EXPECT_EQ(r.status, 1) << names[i];
    peak[i] = peak_kib(read_file(rss));
    ASSERT_GT(peak[i], 0) << names[i];
  }
  EXPECT_LT(peak[1] - peak[0], static_cast<long>(kRest / 1024 / 4)) << "peaks: " << peak[0] << " and " << peak[1] << " KiB";
}

}  // namespace
