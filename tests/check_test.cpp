// The archive check and the description display, through the binary.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include "io/read_ahead.h"
#include "runtime/config.h"
#include "runtime/settings.h"
#include "tests/e2e.h"
#include "tests/example_archive.h"

using namespace testing_support;

namespace {

// The second line of a CRC complaint: the CRC stored in the archive comes first and the one worked
// out from its bytes second. It ends in CR LF like the report lines it follows.
std::string found(const std::string &stored, const std::string &computed) {
  return "     Found " + stored + " but calculated " + computed + "!\r\n";
}

// A CRC as the found line shows it.
std::string crc_text(std::uint16_t crc) {
  // Four hexadecimal digits and the closing NUL; a 16-bit value never needs more. The zero padding
  // matters, as 0x0102 must read "0102" and not "102".
  char text[5];
  std::snprintf(text, sizeof text, "%04X", crc);
  return text;
}

// Data over several read-ahead chunks, whatever the chunk's size.
const std::string kLongData = patterned_bytes(2 * ReadAhead::kBigChunk + 12345);

// A record whose stored header CRC is forged while the rest is left to the builder. The calculated
// values in the table below were written down for this data and these track numbers, so a change
// to either calls for checking them again.
Record with_header_crc(std::uint16_t number, std::uint16_t crc) {
  return {.number = number, .data = "data", .header_crc = crc};
}

// The tests of this fixture look at the verdict on an archive; what is shown and saved of a
// description is left to Display.
class Check : public EndToEnd {};

// Each row holds one kind of damage and the whole report for it, so a second complaint or a
// missing line fails the row as well.
TEST_F(Check, ReportsEachKindOfDamage) {
  // A length 16 short of 2^32: adding 16 to it in 32 bits gives 0, so a bounds check that added a
  // small size to the length could wrap and let it through.
  const Record forged_length{.number = 7, .data = "abc", .length = 0xFFFFFFF0u};
  // Signatures print only up to a NUL, so "DM\0S" reads 'DM', and that literal needs its count of
  // 4 to keep the S. The short disk header has 4 + 51 = 55 bytes. Header complaints are indented
  // by three spaces, data complaints by two. Track 0 is called banner(0), yet 0xFFFF is
  // track(65535). The data CRC of "abc" is 9738 for track 5 and track 0 alike, since it covers the
  // data and not the number.
  const struct {
    const char *name;
    std::string archive;
    std::string report;
  } cases[] = {
      {"empty", "", "   Not a DMS file! '' != 'DMS!'\r\n"},
      {"two bytes", "AB", "   Not a DMS file! 'AB' != 'DMS!'\r\n"},
      {"three bytes", "DMS", "   Not a DMS file! 'DMS' != 'DMS!'\r\n"},
      {"nul in signature", std::string("DM\0S", 4) + std::string(60, 'x'), "   Not a DMS file! 'DM' != 'DMS!'\r\n"},
      {"other signature", "ZIP!" + std::string(60, 'x'), "   Not a DMS file! 'ZIP!' != 'DMS!'\r\n"},
      {"short disk header", "DMS!" + std::string(51, '\0'), "   Could not read DMS header!\r\n"},
      {"disk header crc", DmsBuilder().info("x").disk_crc(0xBEEF).bytes(),
       "   Corrupt DMS file, DMS header CRC is invalid.\r\n" + found("BEEF", "F754")},
      {"no TR", DmsBuilder().add({.number = 1, .data = "d", .id = 0x5453}).bytes(),
       "   Corrupt DMS file, offset start did not contain 'TR'!\r\n"},
      {"header crc of track 0", DmsBuilder().add(with_header_crc(0, 0x0102)).bytes(),
       "   Corrupt DMS file, banner(0) header CRC is invalid.\r\n" + found("0102", "7FAD")},
      {"header crc of track 5", DmsBuilder().add(1, "ok").add(with_header_crc(5, 0xABCD)).bytes(),
       "   Corrupt DMS file, track(5) header CRC is invalid.\r\n" + found("ABCD", "7C68")},
      {"header crc of a banner", DmsBuilder().add(with_header_crc(0xFFFF, 0)).bytes(),
       "   Corrupt DMS file, track(65535) header CRC is invalid.\r\n" + found("0000", "8F13")},
      {"data crc of track 5", DmsBuilder().add({.number = 5, .data = "abc", .data_crc = 0x1111}).bytes(),
       "  Corrupt DMS file, track(5) data CRC is invalid.\r\n" + found("1111", "9738")},
      {"data crc of track 0", DmsBuilder().add({.number = 0, .data = "abc", .data_crc = 0x2222}).bytes(),
       "  Corrupt DMS file, banner(0) data CRC is invalid.\r\n" + found("2222", "9738")},
      {"data crc of a track over several chunks",
       DmsBuilder().add(1, "ok").add({.number = 6, .data = kLongData, .data_crc = 0x3333}).bytes(),
       "  Corrupt DMS file, track(6) data CRC is invalid.\r\n" + found("3333", crc_text(reference_crc(kLongData)))},
      {"length past the end", DmsBuilder().add({.number = 7, .data = "abc", .length = 4}).bytes(),
       "  Corrupt DMS file, short read in track 7\r\n"},
      {"forged huge length", DmsBuilder().add(forged_length).bytes(), "  Corrupt DMS file, short read in track 7\r\n"},
      {"header cut short then garbage", DmsBuilder().add(1, "x").raw(std::string(25, 'Q')).bytes(),
       "   Corrupt DMS file, offset start did not contain 'TR'!\r\n"},
  };
  // The rows share one directory, and x.dms is written anew for each of them.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("x.dms", c.archive);
    const RunResult r = run({"x.dms"});
    EXPECT_EQ(r.out, c.report);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    // Looking at an archive, even a damaged one, must leave its bytes as they were.
    EXPECT_EQ(dir.read("x.dms"), c.archive);

    // With -s the same report moves to standard error, byte for byte, and -t gives the same status
    // as the plain run. The check for file_id.diz covers both runs of the row.
    const RunResult t = run({"-s", "-t", "x.dms"});
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, c.report);
    EXPECT_EQ(t.status, 1);
    EXPECT_FALSE(dir.exists("file_id.diz"));
  }
}

// Layouts that look odd but are valid. Nineteen stray bytes after the last record are ignored,
// while the 25 in the damage table are judged as a record. The 70000-byte record needs more than
// 16 bits of length: cut to 16 bits it would be 4464, and the next header would be sought among
// the L's. No row has a track 80, so the plain run has nothing to show or save.
TEST_F(Check, AcceptsArchivesThatVerify) {
  const struct {
    const char *name;
    std::string archive;
  } cases[] = {
      {"signature and disk header only", DmsBuilder().bytes()},
      {"trailing fragment", DmsBuilder().add(1, "abc").raw(std::string(19, 'T')).bytes()},
      {"empty record", DmsBuilder().add(3, "").bytes()},
      {"any order and repetition", DmsBuilder().add(0xFFFF, "b").add(9, "x").add(0, "z").add(9, "x").add(4242, "").bytes()},
      {"length of 65536 or more", DmsBuilder().add(2, std::string(70000, 'L')).bytes()},
      {"records over several chunks", DmsBuilder().add(2, kLongData).add(3, "x").add(4, kLongData + "y").bytes()},
      {"non-zero info", DmsBuilder().info(std::string("\0MaPuS", 6)).add(1, "t").bytes()},
  };
  // Both modes must stay silent and return 0: -t because the archive verifies, the plain run
  // because having no description is not an error.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("x.dms", c.archive);
    const RunResult t = run({"-t", "x.dms"});
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.status, 0);
    const RunResult r = run({"x.dms"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(dir.exists("file_id.diz"));
  }
}

// The superuser can read a file of mode 0, so the refusal only shows when the program runs as an
// unprivileged user.
TEST_F(Check, UnreadableAndNonRegularFiles) {
  const std::string archive = dir.write("locked.dms", example_archive());
  ASSERT_EQ(chmod(archive.c_str(), 0), 0);
  give_to_unprivileged(dir.path());
  const RunResult r = run({"-s", "locked.dms"}, {.unprivileged = true});
  EXPECT_EQ(r.err, "Failed to open file locked.dms: Permission denied\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(run({"-t", "locked.dms"}, {.unprivileged = true}).status, 1);

  // A directory may carry a matching suffix too. The failure to open goes to standard error even
  // without -s, unlike the "no such file" message.
  ASSERT_EQ(mkdir((dir / "folder.dms").c_str(), 0755), 0);
  const RunResult d = run({"folder.dms"});
  EXPECT_EQ(d.out, "");
  EXPECT_EQ(d.err, "Failed to open file folder.dms: Is a directory\n");
  EXPECT_EQ(d.status, 1);
}

class Display : public EndToEnd {};

// The text holds CP437 bytes, a NUL and a CR LF, and has no newline at its end, so any conversion,
// C string handling or added line end would show. Built without the count, the string would stop
// at the NUL after 10 bytes.
TEST_F(Display, PrintsAndSavesExactlyTheDescriptionBytes) {
  const std::string desc = std::string("\xDA\xC4\xBF CP437 \x00 nul\r\nno newline at end", 33);
  // Track 80 comes last, after a banner and two tracks whose text must not reach the output.
  const std::string archive = DmsBuilder().add(0xFFFF, "banner").add(0, "t0").add(1, "t1").add(80, desc).bytes();
  dir.write("a.dms", archive);
  for (const bool separate : {false, true}) {
    SCOPED_TRACE(separate ? "-s" : "no -s");
    const RunResult r = run(separate ? std::vector<std::string>{"-s", "a.dms"} : std::vector<std::string>{"a.dms"});
    EXPECT_EQ(r.out, desc);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.read("file_id.diz"), desc);
    EXPECT_EQ(dir.read("a.dms"), archive);
  }
}

// Within an archive the first track 80 wins, but every archive writes file_id.diz afresh, so after
// the run it holds the description of the last one.
TEST_F(Display, ShowsOnlyTheFirstDescriptionAndMovesOnToTheNextFile) {
  dir.write("two.dms", DmsBuilder().add(80, "first\n").add(80, "second\n").bytes());
  dir.write("other.dms", DmsBuilder().add(80, "other\n").bytes());
  const RunResult r = run({"two.dms", "other.dms"});
  EXPECT_EQ(r.out, "first\nother\n");
  EXPECT_EQ(dir.read("file_id.diz"), "other\n");
}

// A packed description is passed over without a message and without a file. An empty one counts as
// found and creates an empty file_id.diz. The packed archive has to run first, since its check
// relies on no file being there yet.
TEST_F(Display, PackedOrEmptyDescriptions) {
  dir.write("packed.dms", DmsBuilder().add({.number = 80, .data = "packed", .mode = 1}).bytes());
  RunResult r = run({"packed.dms"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(dir.exists("file_id.diz"));

  dir.write("empty.dms", DmsBuilder().add(80, "").bytes());
  r = run({"empty.dms"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(dir.exists("file_id.diz"));
  EXPECT_EQ(dir.read("file_id.diz"), "");
}

// A read-only file_id.diz stops the display: the message goes to standard output even under -s,
// the description is not printed, and the old text survives.
TEST_F(Display, OutputFileThatCannotBeCreated) {
  dir.write("a.dms", example_archive());
  const std::string old = dir.write("file_id.diz", "old text");
  ASSERT_EQ(chmod(old.c_str(), 0444), 0);
  give_to_unprivileged(dir.path());
  const RunResult r = run({"-s", "a.dms"}, {.unprivileged = true});
  EXPECT_EQ(r.out, "Can't open output!\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.read("file_id.diz"), "old text");
}

// The two outputs fail independently: when one cannot be written, the other still gets the whole
// description, and the status is 1 either way.
TEST_F(Display, FailingWritesAreReported) {
  dir.write("a.dms", example_archive());
  const std::string desc = example_description();

  // A file-size limit below the description's size makes the write of
  // file_id.diz fail, while standard output (a pipe) still gets the text.
  const RunResult full_file = run({"a.dms"}, {.fsize_limit = 10});
  EXPECT_EQ(full_file.out, desc);
  EXPECT_EQ(full_file.err, "Failed to write file_id.diz: File too large\n");
  EXPECT_EQ(full_file.status, 1);

  // Writes to /dev/full fail with "no space left". The limited run before could leave at most 10
  // bytes in file_id.diz, so finding the full text there shows that this run wrote it.
  const RunResult full_out = run({"a.dms"}, {.stdout_path = "/dev/full"});
  EXPECT_EQ(full_out.err, "Failed to write to standard output: No space left on device\n");
  EXPECT_EQ(full_out.status, 1);
  EXPECT_EQ(dir.read("file_id.diz"), desc);

  // Messages on a full standard output are a failure too.
  const RunResult messages = run({"missing.dms"}, {.stdout_path = "/dev/full"});
  EXPECT_EQ(messages.err, "Failed to write to standard output: No space left on device\n");
  EXPECT_EQ(messages.status, 1);
}

// The old file has 38 bytes and the new description 4; overwriting without truncating would leave
// 34 old bytes behind.
TEST_F(Display, ReplacesALongerFileIdDizExactly) {
  dir.write("a.dms", DmsBuilder().add(80, "new\n").bytes());
  const std::string older = "an older and much longer description\r\n";
  dir.write("file_id.diz", older);
  RunResult r = run({"a.dms"});
  EXPECT_EQ(r.out, "new\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("file_id.diz"), "new\n");

  // A write cut short by a file-size limit leaves only what was written.
  dir.write("file_id.diz", older);
  // Sixteen bytes against a limit of 10: the first ten stay in the file, with nothing of the older
  // text after them.
  dir.write("big.dms", DmsBuilder().add(80, "0123456789ABCDEF").bytes());
  r = run({"big.dms"}, {.fsize_limit = 10});
  EXPECT_EQ(r.err, "Failed to write file_id.diz: File too large\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.read("file_id.diz"), "0123456789");

  // Even a description of no bytes must empty the file, which still holds the ten digits from the
  // run before.
  dir.write("empty.dms", DmsBuilder().add(80, "").bytes());
  EXPECT_EQ(run({"empty.dms"}).status, 0);
  EXPECT_EQ(dir.read("file_id.diz"), "");
}

TEST_F(Display, ADescriptionIsShownUpToTheBound) {
  std::string longer(kDescLimit + 1, '\0');
  // The pattern repeats only after 251 bytes. No power of two is a multiple of 251, so a block of
  // such a size that is lost, doubled or swapped changes the text.
  for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<char>(i * 7 % 251);
  const std::string bounded = longer.substr(0, kDescLimit);
  // The notice is expected on standard error with and without -s, so it never mixes with the
  // description.
  const std::string cut =
      std::string("a.dms: the description is longer than ") + DIZSCAN_DESC_LIMIT_TEXT + "; the rest was not shown.\n";
  const struct {
    const char *what;
    std::string desc, err;
    int status;
  } cases[] = {
      {"one byte over", longer, cut, 1},
      {"exactly the bound", bounded, "", 0},
  };
  for (const auto &c : cases) {
    for (const bool separate : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (separate ? " (-s)" : ""));
      dir.write("a.dms", DmsBuilder().add(0, "t0").add(80, c.desc).add(1, "t1").bytes());
      // Removes the result of the run before, so that the file compared below can only come from
      // this one.
      std::remove((dir / "file_id.diz").c_str());
      const RunResult r = run(separate ? std::vector<std::string>{"-s", "a.dms"} : std::vector<std::string>{"a.dms"});
      // The sizes are compared apart and the contents through EXPECT_TRUE, so a failure prints two
      // numbers instead of two huge strings.
      EXPECT_EQ(r.out.size(), bounded.size());
      EXPECT_TRUE(r.out == bounded);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.status, c.status);
      EXPECT_TRUE(dir.read("file_id.diz") == bounded);
    }
  }
}

TEST_F(Display, ForgedHugeDescriptionLengthEndsInTheShortRead) {
  // The check reports it first; the display never sees it.
  dir.write("a.dms", DmsBuilder().add({.number = 80, .data = "hi", .length = 0xFFFFFFF0u}).bytes());
  // Not even the two bytes that are present get shown; the short read is the only output.
  const RunResult r = run({"a.dms"});
  EXPECT_EQ(r.out, "  Corrupt DMS file, short read in track 80\r\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
