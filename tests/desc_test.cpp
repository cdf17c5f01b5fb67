// Description entry (-a): the dialogue, the record it appends, and an archive
// left as it was whenever the append fails.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e.h"

using namespace testing_support;

namespace {

// Holds two tracks and no description, so -a opens the dialogue on it. Expected results are built
// as kArchive plus a record, which also checks that the bytes in front of the record stay
// untouched.
const std::string kArchive = DmsBuilder().info("desc test").add(0, "zero").add(1, std::string(100, '\x11')).bytes();

// The ruler has 44 columns between its brackets, the length at which a typed line is cut. "[00]["
// is as wide as a prompt such as "[01]:", so typed text lines up under it.
std::string dialogue_head(const std::string &path) {
  return "Please enter file_id.diz description for file '" + path + "'...\n"
         "Finish with a blank line, you can enter up to 15 lines\n\n"
         "[00][---------+---------+---------+---------+----]\n";
}

// The prompts "[01]:" to "[NN]:" and the count line, without "done.".
std::string dialogue(int prompts, int lines, const std::string &path = "x.dms") {
  std::string out = dialogue_head(path);
  char buf[64];
  for (int i = 1; i <= prompts; ++i) {
    std::snprintf(buf, sizeof buf, "[%02d]:", i);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "\n[%02d] lines entered, packing desc...", lines);
  return out + buf;
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

class Entry : public EndToEnd {};

// Input is taken in reads of at most 254 characters, and each read counts as one line cut to 44.
// In the case with 297 c's, the first read holds "ab", the NUL and 251 c's, and keeps only "ab"
// without a newline. The second read holds the other 46 c's, of which 44 are stored. Inputs
// containing a NUL need an explicit length, or the string would end there.
TEST_F(Entry, DialogueStoresLinesAsTyped) {
  std::string fifteen, sixteen;
  for (int i = 1; i <= 16; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    if (i <= 15) fifteen += line;
    sixteen += line;
  }
  const struct {
    const char *name;
    std::string input;
    std::string stored;
    int lines;
    int prompts;
  } cases[] = {
      {"blank first line", "\nnot read\n", "", 0, 1},
      {"end of input at the first prompt", "", "", 0, 1},
      {"fifteen lines, no sixteenth prompt", sixteen, fifteen, 15, 15},
      {"60 characters", repeat('s', 60) + "\n\n", repeat('s', 44) + "\n", 1, 2},
      {"44 characters", repeat('f', 44) + "\n\n", repeat('f', 44) + "\n", 1, 2},
      {"43 characters", repeat('t', 43) + "\n\n", repeat('t', 43) + "\n", 1, 2},
      {"end of input without a newline", "one\ntwo", "one\ntwo", 2, 3},
      {"44 characters at end of input", repeat('e', 44), repeat('e', 44) + "\n", 1, 2},
      {"254 characters: the newline left over is a blank line", repeat('a', 254) + "\nnot read\n",
       repeat('a', 44) + "\n", 1, 2},
      {"255 characters give two lines", repeat('a', 254) + "b\n\n", repeat('a', 44) + "\nb\n", 2, 3},
      {"NUL ends the line and drops the rest of it", std::string("ab\0cd\nef\n\n", 10), "abef\n", 2, 3},
      {"NUL drops only the rest of one read", std::string("ab\0", 3) + repeat('c', 297) + "\n",
       "ab" + repeat('c', 44) + "\n", 2, 3},
      {"NUL first is a blank line", std::string("\0abc\nx\n", 7), "", 0, 1},
      {"carriage return kept", "dos line\r\n\n", "dos line\r\n", 1, 2},
      {"a line of spaces is stored", "   \n\n", "   \n", 1, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, since the previous run appended a description and -a would show
    // that instead of asking.
    dir.write("x.dms", kArchive);
    const RunResult r = run({"-a", "x.dms"}, {.input = c.input});
    EXPECT_EQ(r.out, dialogue(c.prompts, c.lines) + "done.\r\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.read("x.dms"), kArchive + desc_record(c.stored));
  }
}

// Spelled out in hex so that the check does not depend on desc_record. 00 50 is record number 80,
// and 00 04 is the length of "abc\n". 01 30 is the sum of its bytes, 97 + 98 + 99 + 10 = 304, and
// D5 16 is their CRC. An empty description still gets a full 20-byte header with nothing after it.
TEST_F(Entry, AppendsTheRecordBytesExactly) {
  dir.write("abc.dms", kArchive);
  EXPECT_EQ(run({"-a", "abc.dms"}, {.input = "abc\n\n"}).status, 0);
  EXPECT_EQ(hex(dir.read("abc.dms").substr(kArchive.size())),
            "54 52 00 50 00 00 00 04 00 04 00 04 00 00 01 30 D5 16 F0 21 61 62 63 0A");

  dir.write("empty.dms", kArchive);
  EXPECT_EQ(run({"-a", "empty.dms"}, {.input = "\n"}).status, 0);
  EXPECT_EQ(hex(dir.read("empty.dms").substr(kArchive.size())),
            "54 52 00 50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 6D 9D");
}

TEST_F(Entry, LaterRunsShowTheNewDescription) {
  // Mixes a carriage return, a line of exactly 44 characters and bytes above 0x7F, and ends
  // without a newline. The fourth prompt therefore meets the end of input, giving four prompts for
  // three lines.
  const std::string text = "  A game for two players\r\n" + repeat('x', 44) + "\n\xDA\xC4\xBF";
  // An archive of 56 bytes, without any track, gets its first record.
  dir.write("game.dms", DmsBuilder().bytes());
  const RunResult a = run({"-s", "-a", "game.dms"}, {.input = text});
  EXPECT_EQ(a.out, dialogue(4, 3, "game.dms") + "done.\r\n");
  EXPECT_EQ(a.err, "");

  EXPECT_EQ(run({"-t", "game.dms"}).status, 0);
  const RunResult shown = run({"-a", "game.dms"}, {.input = "never read\n"});
  EXPECT_EQ(shown.out, text);
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(dir.read("file_id.diz"), text);
  EXPECT_EQ(dir.read("game.dms"), DmsBuilder().bytes() + desc_record(text));
}

// The blank line closes the entry for a.dms, and the end of input closes the one for b.dms. Input
// already buffered while reading for the first archive must stay available to the second.
TEST_F(Entry, EachArchiveTakesTheNextLinesOfInput) {
  dir.write("a.dms", kArchive);
  dir.write("b.dms", kArchive);
  const RunResult r = run({"-a", "a.dms", "b.dms"}, {.input = "for a\n\nfor b\n"});
  EXPECT_EQ(r.out, dialogue(2, 1, "a.dms") + "done.\r\n" + dialogue(2, 1, "b.dms") + "done.\r\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("a.dms"), kArchive + desc_record("for a\n"));
  EXPECT_EQ(dir.read("b.dms"), kArchive + desc_record("for b\n"));
}

TEST_F(Entry, XdmsShowsTheAppendedDescription) {
  const std::string xdms = "/usr/bin/xdms";
  if (!is_executable(xdms)) GTEST_SKIP() << xdms << " is not installed";
  const std::string text = "Written by dizscan -a\nfor xdms to show\n";
  dir.write("x.dms", kArchive);
  ASSERT_EQ(run({"-a", "x.dms"}, {.input = text + "\n"}).status, 0);
  // The qualified name is needed because the fixture's own run hides the free function. That one
  // takes the program's path and a full argument list, starting with the program name.
  const RunResult r = testing_support::run(xdms, {"xdms", "d", "x.dms"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
}

// In the first case a track follows the description, so it is found even when it is not the last
// record. In the second the description is packed: nothing is shown, yet its presence alone rules
// out the dialogue.
TEST_F(Entry, ArchivesWithADescriptionAreNeverChanged) {
  const struct {
    const char *name;
    std::string archive;
    std::string shown;
  } cases[] = {
      {"stored plainly", kArchive + desc_record("kept\n") + record_bytes({.number = 2, .data = "t2"}), "kept\n"},
      {"packed", kArchive + record_bytes({.number = 80, .data = "packed", .mode = 1}), ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("x.dms", c.archive);
    const RunResult r = run({"-a", "x.dms"}, {.input = "new text\n\n"});
    EXPECT_EQ(r.out, c.shown);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.read("x.dms"), c.archive);
  }
}

TEST_F(Entry, TestModeAsksNothing) {
  dir.write("x.dms", kArchive);
  for (const auto &args : {std::vector<std::string>{"-a", "-t", "x.dms"}, {"-t", "x.dms", "-a"}}) {
    const RunResult r = run(args, {.input = "abc\n\n"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.read("x.dms"), kArchive);
  }
}

// The run is unprivileged because root ignores the 0444 mode. The second archive has a description
// that could be read, so the empty output shows that -a needs write access before it shows
// anything.
TEST_F(Entry, ReadOnlyArchiveIsNeitherShownNorChanged) {
  for (const std::string &archive : {kArchive, kArchive + desc_record("shown without -a\n")}) {
    const std::string path = dir.write("x.dms", archive);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    give_to_unprivileged(dir.path());
    const RunResult r = run({"-a", "x.dms"}, {.input = "abc\n\n", .unprivileged = true});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed to open: : Permission denied\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir.read("x.dms"), archive);
    EXPECT_FALSE(dir.exists("file_id.diz"));
    // Removed so that the next round starts from a new file, not the read-only one.
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

// The record is a 20-byte header and 5 bytes of data, "abcd\n". A limit of end + 20 admits just
// the header, and end + 22 two data bytes as well. With the 10-byte fragment, end + 10 stops the
// header where the file already ended: the size is unchanged but the contents are not, so
// truncating alone would not restore it. The next archive is still shown, and the exit status
// stays 1.
TEST_F(Entry, FailedAppendLeavesTheArchiveAsItWas) {
  // The file-size limit makes a write fail at the given offset; a trailing
  // fragment is overwritten by the header and must come back.
  const std::string fragment = kArchive + "0123456789";
  const auto end = static_cast<rlim_t>(kArchive.size());
  const struct {
    const char *name;
    std::string archive;
    rlim_t limit;
    std::string report;
  } cases[] = {
      {"header write fails", kArchive, end, "Couldn't write header part?!?\r\n"},
      {"header written, data write fails", kArchive, end + 20, "Couldn't write data part?!?\r\n"},
      {"data write fails part way", kArchive, end + 22, "Couldn't write data part?!?\r\n"},
      {"header write stops over the fragment", fragment, end + 10, "Couldn't write header part?!?\r\n"},
      {"header written over the fragment, data write fails", fragment, end + 20, "Couldn't write data part?!?\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("x.dms", c.archive);
    dir.write("next.dms", kArchive + desc_record("next\n"));
    const RunResult r = run({"-a", "x.dms", "next.dms"}, {.input = "abcd\n\n", .fsize_limit = c.limit});
    EXPECT_EQ(r.out, dialogue(2, 1) + "next\n");
    EXPECT_EQ(r.err, c.report);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir.read("x.dms"), c.archive);
  }
}

TEST_F(Entry, TrailingFragmentIsReplacedByTheRecord) {
  // All shorter than the 20-byte header, so none can be a record; 19 is the longest such fragment.
  for (const std::size_t fragment : {1u, 10u, 19u}) {
    SCOPED_TRACE(fragment);
    const std::string archive = kArchive + repeat('F', fragment);
    dir.write("x.dms", archive);
    const RunResult r = run({"-a", "x.dms"}, {.input = "frag\n\n"});
    EXPECT_EQ(r.out, dialogue(2, 1) + "done.\r\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.read("x.dms"), kArchive + desc_record("frag\n"));
    EXPECT_EQ(run({"-t", "x.dms"}).status, 0);
  }
}

TEST_F(Entry, ClosedStandardStreamsNeverBecomeTheArchive) {
  // A closed descriptor would be the number the archive is opened on.
  const auto closing = [](const char *redirection) {
    return std::vector<std::string>{"sh", "-c", std::string("exec \"$0\" \"$@\" ") + redirection};
  };
  dir.write("x.dms", kArchive);
  // A failed read is not treated as the end of input, which would have stored an empty
  // description. The archive stays as it was, so the next run can use it without rewriting it.
  const RunResult no_input = run({"-a", "x.dms"}, {.wrapper = closing("<&-")});
  EXPECT_EQ(no_input.out, dialogue_head("x.dms") + "[01]:");
  EXPECT_EQ(no_input.err, "Failed to read standard input: Bad file descriptor\n");
  EXPECT_EQ(no_input.status, 1);
  EXPECT_EQ(dir.read("x.dms"), kArchive);

  // Losing the output does not stop the append: the record is stored in full, and only the message
  // and the status report the failure.
  const RunResult no_output = run({"-a", "x.dms"}, {.input = "abc\n\n", .wrapper = closing(">&-")});
  EXPECT_EQ(no_output.err, "Failed to write to standard output: Bad file descriptor\n");
  EXPECT_EQ(no_output.status, 1);
  EXPECT_EQ(dir.read("x.dms"), kArchive + desc_record("abc\n"));
}

}  // namespace
