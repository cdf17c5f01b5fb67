// Hostile archives: every prefix of a valid archive, and every single-byte
// change of its signature, headers and data, against the check and the
// display. The thousands of cases call the library in this process; a few of
// them also run the binary. Expectations come from where each cut or change
// falls in the layout, not from running the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dms/check.h"
#include "dms/driver.h"
#include "dms/format.h"
#include "io/fd.h"
#include "runtime/report.h"
#include "runtime/settings.h"
#include "tests/e2e.h"
#include "tests/sample_archives.h"

using namespace testing_support;

namespace {

[[gnu::format(printf, 1, 2)]] std::string format(const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::uint16_t be16(const std::string &bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

std::string found(std::uint16_t stored, std::uint16_t computed) {
  return format("     Found %04X but calculated %04X!\r\n", stored, computed);
}

const char *kind(std::uint16_t number) { return number != 0 ? "track" : "banner"; }

// What a run must give for one archive: the check's verdict and what it
// prints on text, and what the display then shows.
struct Expected {
  int verdict = 0;
  std::string text;
  std::optional<std::string> shown;  // on standard output and in file_id.diz
};

Expected fails_with(std::string text) { return {0, std::move(text), std::nullopt}; }

// One run of the check or of the driver in this process.
struct Outcome {
  int verdict = -1;
  std::string text;
  std::string out;
  std::string err;
  int exit_status = -1;
  std::optional<std::string> diz;
};

// Captures what the library prints on one descriptor into a file.
class Capture {
 public:
  Capture(int target, const std::string &path)
      : target_(target), file_(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    EXPECT_GE(file_, 0) << path;
  }
  ~Capture() { close(file_); }
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;

  void begin() {
    std::fflush(nullptr);
    saved_ = dup(target_);
    dup2(file_, target_);
  }
  // Ends the capture and returns what was written since begin().
  std::string end() {
    std::fflush(nullptr);
    dup2(saved_, target_);
    close(saved_);
    std::string bytes;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(file_, buf, sizeof buf, at)) > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    // The target shares the file's offset, so it starts again at 0.
    if (!bytes.empty()) {
      EXPECT_EQ(ftruncate(file_, 0), 0);
      EXPECT_EQ(lseek(file_, 0, SEEK_SET), 0);
    }
    return bytes;
  }

 private:
  int target_;
  int file_;
  int saved_ = -1;
};

// Calls check_dms, and dms_file as a run without options takes it, in this
// process with the scratch directory as the working directory, text on a
// memory stream and standard output and error captured; saves text and the
// process-wide headers first and puts everything back afterwards.
class InProcess {
 public:
  explicit InProcess(const ScratchDir &dir)
      : dir_(dir), out_(STDOUT_FILENO, dir / "captured.out"), err_(STDERR_FILENO, dir / "captured.err") {
    saved_cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(chdir(dir.path().c_str()), 0);
  }
  ~InProcess() {
    text = saved_text_;
    t_Disk = saved_disk_;
    t_Track = saved_track_;
    EXPECT_EQ(fchdir(saved_cwd_), 0);
    close(saved_cwd_);
  }
  InProcess(const InProcess &) = delete;
  InProcess &operator=(const InProcess &) = delete;

  Outcome check(const std::string &path) {
    Outcome o;
    run([&] { o.verdict = check_dms(path.c_str()); }, o);
    return o;
  }
  Outcome display(const std::string &path) {
    Outcome o;
    unlink("file_id.diz");
    run([&] { o.exit_status = is_failure(dms_file(path.c_str(), Options{})) ? 1 : 0; }, o);
    if (file_exists(dir_ / "file_id.diz")) o.diz = dir_.read("file_id.diz");
    return o;
  }

 private:
  template <typename F>
  void run(F call, Outcome &o) {
    char *buffer = nullptr;
    std::size_t size = 0;
    FILE *stream = open_memstream(&buffer, &size);
    ASSERT_NE(stream, nullptr);
    text = stream;
    out_.begin();
    err_.begin();
    call();
    o.err = err_.end();
    o.out = out_.end();
    text = saved_text_;
    std::fclose(stream);
    o.text.assign(buffer, size);
    std::free(buffer);
  }

  const ScratchDir &dir_;
  Capture out_, err_;
  int saved_cwd_ = -1;
  FILE *saved_text_ = text;
  DiskHeader saved_disk_ = t_Disk;
  TrackHeader saved_track_ = t_Track;
};

// The description record among the records of mixed_archive().
const WalkedRecord &description_record(const std::vector<WalkedRecord> &placed) {
  if (const WalkedRecord *desc = first_numbered(placed, 80)) return *desc;
  ADD_FAILURE() << "the fixture has no description record";
  static const WalkedRecord none;
  return none;
}

// The archive cut after its first n bytes: the signature and disk header
// must be whole, and then each record whose header is whole must be whole;
// a cut that leaves less than a header after the last whole record is the
// end of a good archive.
Expected expected_for_cut(const std::string &archive, const std::vector<WalkedRecord> &placed, std::size_t n) {
  if (n < 4) return fails_with("   Not a DMS file! '" + archive.substr(0, n) + "' != 'DMS!'\r\n");
  if (n < 56) return fails_with("   Could not read DMS header!\r\n");
  for (const WalkedRecord &p : placed) {
    if (n < p.offset + 20) break;
    if (n < p.end()) return fails_with(format("  Corrupt DMS file, short read in track %d\r\n", p.number));
  }
  Expected e{1, "", std::nullopt};
  const WalkedRecord &desc = description_record(placed);
  if (n >= desc.end()) e.shown = record_data(archive, desc);
  return e;
}

// The archive with the byte at offset changed: the first field that no
// longer holds decides the message, and it shows the changed bytes.
Expected expected_for_change(const std::string &changed, const std::vector<WalkedRecord> &placed, std::size_t at) {
  if (at < 4) {
    const std::size_t nul = changed.substr(0, 4).find('\0');
    return fails_with("   Not a DMS file! '" + changed.substr(0, nul == std::string::npos ? 4 : nul) +
                      "' != 'DMS!'\r\n");
  }
  if (at < 56)
    return fails_with("   Corrupt DMS file, DMS header CRC is invalid.\r\n" +
                      found(be16(changed, 54), reference_crc(changed.substr(4, 50))));
  for (const WalkedRecord &p : placed) {
    if (at >= p.end()) continue;
    const std::size_t h = p.offset;
    if (at < h + 2) return fails_with("   Corrupt DMS file, offset start did not contain 'TR'!\r\n");
    const std::uint16_t number = be16(changed, h + 2);
    if (at < h + 20)
      return fails_with(format("   Corrupt DMS file, %s(%d) header CRC is invalid.\r\n", kind(number), number) +
                        found(be16(changed, h + 18), reference_crc(changed.substr(h, 18))));
    return fails_with(format("  Corrupt DMS file, %s(%d) data CRC is invalid.\r\n", kind(number), number) +
                      found(be16(changed, h + 16), reference_crc(changed.substr(h + 20, p.length))));
  }
  ADD_FAILURE() << "offset " << at << " is past the archive";
  return {};
}

void expect_check(const Outcome &o, const Expected &e) {
  EXPECT_EQ(o.verdict, e.verdict);
  EXPECT_EQ(o.text, e.text);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

void expect_display(const Outcome &o, const Expected &e) {
  EXPECT_EQ(o.text, e.text);
  EXPECT_EQ(o.out, e.shown.value_or(""));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.exit_status, e.verdict ? 0 : 1);
  EXPECT_EQ(o.diz, e.shown);
}

// Rewrites one byte of the open file in place.
void put_byte(const Fd &fd, std::size_t at, char value) {
  ASSERT_EQ(pwrite(fd.get(), &value, 1, static_cast<off_t>(at)), 1);
}

class Hostile : public EndToEnd {
 protected:
  const std::string archive = mixed_archive();
  const std::vector<WalkedRecord> placed = walk_archive(archive).records;
};

TEST_F(Hostile, FixtureHasTheRecordsTheSweepsNeed) {
  ASSERT_EQ(walk_archive(archive).end, WalkEnd::kWhole);
  const std::vector<Record> records = mixed_records();
  ASSERT_EQ(placed.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(placed[i].number, records[i].number) << i;
    EXPECT_EQ(record_data(archive, placed[i]), records[i].data) << i;
  }
  ASSERT_EQ(placed.back().end(), archive.size());
  const WalkedRecord &desc = description_record(placed);
  EXPECT_EQ(record_data(archive, desc), mixed_description());
  bool banner = false, zero = false, empty = false, after_desc = false;
  for (const WalkedRecord &p : placed) {
    banner |= p.number == 0xFFFF;
    zero |= p.number == 0;
    empty |= p.length == 0;
    after_desc |= p.offset > desc.offset;
  }
  EXPECT_TRUE(banner && zero && empty && after_desc);
}

TEST_F(Hostile, EveryPrefix) {
  InProcess lib(dir);
  for (std::size_t n = 0; n <= archive.size(); ++n) {
    SCOPED_TRACE("first " + std::to_string(n) + " bytes");
    const std::string path = dir.write("cut.dms", archive.substr(0, n));
    const Expected e = expected_for_cut(archive, placed, n);
    expect_check(lib.check(path), e);
    expect_display(lib.display(path), e);
    if (HasFailure()) break;
  }
}

TEST_F(Hostile, EverySingleByteChange) {
  const std::string path = dir.write("changed.dms", archive);
  const Fd file = open_file(path.c_str(), O_WRONLY);
  ASSERT_TRUE(file.valid());
  InProcess lib(dir);
  for (std::size_t at = 0; at < archive.size(); ++at) {
    for (int delta = 1; delta < 256; ++delta) {
      std::string changed = archive;
      changed[at] = static_cast<char>(static_cast<unsigned char>(archive[at]) ^ delta);
      SCOPED_TRACE("byte " + std::to_string(at) + " changed to " + hex(changed.substr(at, 1)));
      put_byte(file, at, changed[at]);
      const Expected e = expected_for_change(changed, placed, at);
      expect_check(lib.check(path), e);
      // The display only repeats the check's messages for a failing archive,
      // so one changed value per byte is enough there.
      if (delta == 0xFF) expect_display(lib.display(path), e);
      put_byte(file, at, archive[at]);
    }
    if (HasFailure()) break;
  }
  EXPECT_EQ(dir.read("changed.dms"), archive);
}

// The binary itself, for one case of each kind.
TEST_F(Hostile, TheBinaryGivesTheSameResults) {
  const WalkedRecord &desc = description_record(placed);
  struct Case {
    std::string name, bytes;
    Expected expected;
  };
  std::vector<Case> cases;
  for (std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{30}, std::size_t{56}, placed[1].offset + 19,
                        placed[1].offset + 25, desc.end() - 1, desc.end(), archive.size()})
    cases.push_back({"first " + std::to_string(n) + " bytes", archive.substr(0, n), expected_for_cut(archive, placed, n)});
  for (std::size_t at : {std::size_t{2}, std::size_t{10}, std::size_t{55}, placed[0].offset, placed[1].offset + 3,
                         placed[2].offset + 19, desc.offset + 25}) {
    std::string changed = archive;
    changed[at] = static_cast<char>(~changed[at]);
    cases.push_back({"byte " + std::to_string(at) + " inverted", changed, expected_for_change(changed, placed, at)});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("x.dms", c.bytes);
    std::remove((dir / "file_id.diz").c_str());
    const RunResult r = run({"x.dms"});
    EXPECT_EQ(r.out, c.expected.text + c.expected.shown.value_or(""));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.expected.verdict ? 0 : 1);
    EXPECT_EQ(file_exists(dir / "file_id.diz"), c.expected.shown.has_value());
    const RunResult t = run({"-s", "-t", "x.dms"});
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, c.expected.text);
    EXPECT_EQ(t.status, c.expected.verdict ? 0 : 1);
  }
}

}  // namespace
