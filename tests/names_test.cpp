// Names in messages: a name that holds control bytes is shown escaped in
// every message, so that it cannot drive the terminal; descriptions and the
// name in the report's "file" stay their bytes. Runs of the binary over the
// messages that name a file, for names with and without such bytes, plainly
// and under --json; then the formatter of messages on its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/config.h"
#include "runtime/report.h"
#include "runtime/text.h"
#include "tests/e2e.h"
#include "tests/fault.h"

using namespace testing_support;

namespace {

const std::string kChecker = DIZSCAN_SOURCE_DIR "/tests/json_check.py";
const std::string kPython = "/usr/bin/python3";

// A name as a test gives it and as messages must show it: ESC as \e, the
// other bytes below 0x20 and DEL as \x and lower-case hex, and then a
// backslash as \\.
struct Name {
  const char *what;
  std::string given;  // the path, without the suffix that a row adds
  std::string shown;
};

const Name kNames[] = {
    {"control bytes", "e\x1b]2;pwned\a\x1b[2J\r\x7f\\", "e\\e]2;pwned\\x07\\e[2J\\x0d\\x7f\\\\"},
    {"control bytes in a directory too", "d\x1b[1m\\/x\x01", "d\\e[1m\\\\/x\\x01"},
    // Shown exactly as it is: a backslash alone is no reason to escape,
    // and bytes from 0x80 up (ISO-8859-1, CP437) stay.
    {"a backslash and bytes from 0x80 up", "caf\xe9 \\ \x82t\xe9", "caf\xe9 \\ \x82t\xe9"},
};

// A description of the kind boards keep: ANSI colours and a bell.
const std::string kArt = "\x1b[1;33mhi\x07\r\n";
const std::string kArtJson = R"("text": "\u001b[1;33mhi\u0007\r\n")";

std::string no_desc_archive() { return DmsBuilder().add(0, "zero").add(1, "one").bytes(); }

// What a row makes under the name: files, a lock it holds for the run, the
// run's environment.
struct Made {
  int held = -1;  // a descriptor this process holds the archive's lock through
  std::vector<std::string> env;
};

using Maker = std::function<Made(const ScratchDir &, const std::string &path)>;

Made nothing(const ScratchDir &, const std::string &) { return {}; }

Maker file(std::string bytes) {
  return [bytes](const ScratchDir &dir, const std::string &path) {
    dir.write(path, bytes);
    return Made{};
  };
}

// One way of handling a name. In the texts NAME stands for the name as
// messages show it, COPY for the file an older version left beside it.
struct Row {
  const char *what;
  const char *suffix;
  Maker make;
  std::vector<std::string> options;
  // What a plain run shows of the description, then its messages on
  // standard output and on standard error, and its status. Under --json
  // the messages go to standard error alone, in that order.
  std::string shown, out, err;
  int status;
  // The report's fields other than "file", "messages" and "report".
  const char *format, *result;
  bool stat;
  std::string description;  // the object's "description", or empty
  std::string after;        // fields that follow "stat", from ", " on
  std::string program = DIZSCAN_BINARY;
  std::string input;
  bool json = true;         // false: the row has no --json run
  bool needs_zip = false;   // the archive is made by zip, or read by unzip
  bool needs_shim = false;  // the fault shim, which a static program never loads
};

// The path beside path that an older dizscan's rewrite left.
std::string older_copy(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, base) + "." + path.substr(base) + ".dizscan-AAAAAA";
}

std::string replaced(std::string text, const std::string &name, const std::string &copy) {
  for (const auto &[word, by] : {std::pair<std::string, const std::string &>{"NAME", name}, {"COPY", copy}})
    for (std::size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += by.size())
      text.replace(at, word.size(), by);
  return text;
}

// A string as Python's json.dumps writes it (ensure_ascii), for bytes whose
// every byte from 0x80 up is ill-formed UTF-8 on its own and so decodes to
// U+FFFD.
std::string ascii_json(const std::string &bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    char hex[8];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (b >= 0x80) {
          out += "\\ufffd";
        } else if (b < 0x20 || b == 0x7F) {
          std::snprintf(hex, sizeof hex, "\\u%04x", b);
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The report's "messages" for what was said: one per line, a carriage
// return at its end dropped.
std::string message_list(const std::string &said) {
  std::string list;
  for (std::size_t at = 0; at < said.size();) {
    std::size_t end = said.find('\n', at);
    if (end == std::string::npos) end = said.size();
    std::string line = said.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    list += (list.empty() ? "" : ", ") + ascii_json(line);
    at = end + 1;
  }
  return "[" + list + "]";
}

class NamesInMessages : public EndToEnd {
 protected:
  void SetUp() override {
    if (!is_executable(kPython)) GTEST_SKIP() << kPython << " is not installed";
  }

  RunResult run_row(const Row &row, const std::string &path, const Made &made, bool json) {
    std::vector<std::string> words{"dizscan"};
    if (json) words.push_back("--json");
    words.insert(words.end(), row.options.begin(), row.options.end());
    words.push_back("--");
    words.push_back(path);
    const RunOptions options{.cwd = dir.path(), .input = row.input, .env = made.env};
    if (row.program == DIZSCAN_BINARY) return run({words.begin() + 1, words.end()}, options);
    return testing_support::run(row.program, words, options);
  }

  // The run's report as the checker prints it, which fails the test on a
  // line that is not strictly valid.
  std::string checked(const std::string &report) {
    const RunResult c = testing_support::run(kPython, {"python3", kChecker}, {.cwd = dir.path(), .input = report});
    EXPECT_EQ(c.status, 0) << c.err << "\nreport:\n" << report;
    return c.out;
  }
};

TEST_F(NamesInMessages, AreShownEscapedWhereTheyHoldControlBytes) {
  const bool have_zip = is_executable(DIZSCAN_UNZIP) && is_executable(kZipProgram);
  const bool is_static = is_static_program(dizscan_binary());
  const Record crc_error{.number = 1, .data = "one", .data_crc = 0x1234};
  const Row rows[] = {
      {.what = "no such file", .suffix = ".dms", .make = nothing, .out = "Sorry, no such file `NAME'.\r\n",
       .status = 1, .format = "dms", .result = "unreadable", .stat = false},
      // The reports of a damaged DMS archive name no file.
      {.what = "a damaged DMS archive", .suffix = ".dms", .make = file(DmsBuilder().add(crc_error).bytes()),
       .out = "  Corrupt DMS file, track(1) data CRC is invalid.\r\n     Found 1234 but calculated 56DC!\r\n",
       .status = 1, .format = "dms", .result = "damaged", .stat = true},
      {.what = "a directory",
       .suffix = ".dms",
       .make = [](const ScratchDir &dir, const std::string &path) {
         std::filesystem::create_directory(dir / path);
         return Made{};
       },
       .err = "Failed to open file NAME: Is a directory\n", .status = 1, .format = "dms", .result = "unreadable",
       .stat = false},
      {.what = "a FIFO",
       .suffix = ".dms",
       .make = [](const ScratchDir &dir, const std::string &path) {
         EXPECT_EQ(mkfifo((dir / path).c_str(), 0600), 0);
         return Made{};
       },
       .err = "Failed to open file NAME: Not a regular file\n", .status = 1, .format = "dms", .result = "unreadable",
       .stat = false},
      // Held by this process through a descriptor of its own; the test
      // build waits a second for it.
      {.what = "a lock held by another process",
       .suffix = ".dms",
       .make = [](const ScratchDir &dir, const std::string &path) {
         dir.write(path, no_desc_archive());
         const int held = open((dir / path).c_str(), O_RDONLY | O_CLOEXEC);
         EXPECT_EQ(flock(held, LOCK_EX), 0);
         return Made{held};
       },
       .err = "Waiting for NAME: another process holds its lock.\n"
              "NAME is locked by another process; it was left as it was.\n",
       .status = 1, .format = "dms", .result = "locked", .stat = true, .program = TEST_LOCKS_BINARY},
      // A message of unzip's, which dizscan names the archive in.
      {.what = "no ZIP archive", .suffix = ".zip", .make = file("no zip"), .err = not_zip("NAME"), .status = 1,
       .format = "zip", .result = "damaged", .stat = true, .needs_zip = true},
      {.what = "an LHA archive that is none", .suffix = ".lha", .make = file("no lha"),
       .err = "NAME is not a readable LHA archive (no readable header at offset 0)\n", .status = 1,
       .format = "lha", .result = "damaged", .stat = true},
      // The descriptions go out as their bytes, wherever they come from.
      {.what = "a damaged LHA description", .suffix = ".lha",
       .make = file(lha_archive({{.name = "FILE_ID.DIZ", .data = kArt, .crc = 0x1234}})), .shown = kArt,
       .err = "Damaged FILE_ID.DIZ in NAME: 12 of 12 bytes, CRC error\n", .status = 1, .format = "lha",
       .result = "damaged", .stat = true,
       .description = R"({"bytes": 12, "charset": "ISO-8859-1", "members": ["file_id.diz"], )" + kArtJson + "}"},
      {.what = "a DMS description", .suffix = ".dms", .make = file(DmsBuilder().add(1, "one").add(80, kArt).bytes()),
       .shown = kArt, .status = 0, .format = "dms", .result = "ok", .stat = true,
       .description = R"({"bytes": 12, "charset": "ISO-8859-1", )" + kArtJson + "}"},
      {.what = "a ZIP description",
       .suffix = ".zip",
       .make = [](const ScratchDir &dir, const std::string &path) {
         dir.write(path, zip_archive({{"FILE_ID.DIZ", kArt}}));
         return Made{};
       },
       .shown = kArt, .status = 0, .format = "zip", .result = "ok", .stat = true,
       .description = R"({"bytes": 12, "charset": "CP437", "members": ["FILE_ID.DIZ"], )" + kArtJson + "}",
       .needs_zip = true},
      // Banner stripping: the summary names no file, its failures do.
      {.what = "-r", .suffix = ".dms", .make = file(DmsBuilder().add(0xFFFF, "ad").add(1, "one").bytes()),
       .options = {"-r"}, .out = "Stripped 1 head, 0 tail and 0 track banners\n", .status = 0, .format = "dms",
       .result = "no-description", .stat = true, .after = R"(, "stripped": {"head": 1, "tail": 0, "track": 0})"},
      {.what = "-r on a symbolic link",
       .suffix = ".dms",
       .make = [](const ScratchDir &dir, const std::string &path) {
         dir.write(path + ".target", no_desc_archive());
         const std::string base = path.substr(path.rfind('/') + 1);
         EXPECT_EQ(symlink((base + ".target").c_str(), (dir / path).c_str()), 0);
         return Made{};
       },
       .options = {"-r"}, .err = "NAME is a symbolic link; it was left as it was.\n", .status = 1,
       .format = "dms", .result = "unreadable", .stat = false},
      // A message in two pieces, what failed on text and why on standard
      // error, is one message in the report. The check opened the archive
      // first.
      {.what = "-r failing to open the archive for writing",
       .suffix = ".dms",
       .make = [](const ScratchDir &dir, const std::string &path) {
         dir.write(path, DmsBuilder().add(0xFFFF, "ad").add(1, "one").bytes());
         return Made{.env = fault_env({.call = "open", .nth = 2, .name = path.substr(path.rfind('/') + 1)})};
       },
       .options = {"-r"}, .out = "Failed to open file NAME for read/write: ", .err = "Input/output error\n",
       .status = 1, .format = "dms", .result = "failed", .stat = true, .needs_shim = true},
      // A name made from the archive's, its directory part too.
      {.what = "an older version's copy beside the archive",
       .suffix = ".dms",
       .make = [](const ScratchDir &dir, const std::string &path) {
         dir.write(path, no_desc_archive());
         dir.write(older_copy(path), "old copy");
         return Made{};
       },
       .err = "A copy left by an interrupted rewrite of an older dizscan is beside NAME: COPY\n", .status = 0,
       .format = "dms", .result = "no-description", .stat = true},
      {.what = "-a", .suffix = ".dms", .make = file(no_desc_archive()), .options = {"-a"},
       .out = "Please enter file_id.diz description for file 'NAME'...\n"
              "Finish with a blank line, you can enter up to 15 lines\n\n"
              "[00][---------+---------+---------+---------+----]\n"
              "[01]:[02]:\n[01] lines entered, packing desc...done.\r\n",
       .status = 0, .input = "hi\n\n", .json = false},
  };
  for (const Name &name : kNames) {
    for (const Row &row : rows) {
      if ((row.needs_zip && !have_zip) || (row.needs_shim && is_static)) continue;
      for (const bool json : {false, true}) {
        if (json && !row.json) continue;
        SCOPED_TRACE(std::string(name.what) + ", " + row.what + (json ? ", --json" : ""));
        const std::string path = name.given + row.suffix;
        std::filesystem::create_directories(std::filesystem::path(dir / path).parent_path());
        const Made made = row.make(dir, path);
        const RunResult r = run_row(row, path, made, json);
        if (made.held >= 0) close(made.held);
        const std::string shown = name.shown + row.suffix;
        const std::string copy = older_copy(shown);
        if (!json) {
          EXPECT_EQ(r.out, row.shown + replaced(row.out, shown, copy));
          EXPECT_EQ(r.err, replaced(row.err, shown, copy));
        } else {
          const std::string said = replaced(row.out + row.err, shown, copy);
          EXPECT_EQ(r.err, said);
          std::string line = "{";
          if (!row.description.empty()) line += "\"description\": " + row.description + ", ";
          line += "\"file\": " + ascii_json(path);
          if (!is_utf8(path)) line += ", \"file_base64\": \"" + base64(path) + "\"";
          line += ", \"format\": \"" + std::string(row.format) + "\", \"messages\": " + message_list(said) +
                  ", \"report\": 2, \"result\": \"" + row.result + "\"";
          if (row.stat) line += ", \"stat\": true";
          EXPECT_EQ(checked(r.out), line + row.after + "}\n");
        }
        EXPECT_EQ(r.status, row.status);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directory(dir.path());
      }
    }
  }
}

// Every byte alone, and a backslash beside one that is escaped and beside
// none.
TEST(ShownName, EscapesTheBytesBelow0x20AndDelOnly) {
  for (int b = 0; b < 256; ++b) {
    const std::string name(1, static_cast<char>(b));
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(b));
    const std::string want = b == 0x1B ? "\\e" : b < 0x20 || b == 0x7F ? escaped : name;
    EXPECT_EQ(shown_name(name), want) << b;
  }
  EXPECT_EQ(shown_name("a\\b\\"), "a\\b\\");
  EXPECT_EQ(shown_name("a\\b\t"), "a\\\\b\\x09");
}

// Keeps each piece that reaches the sink.
class Pieces final : public MessageSink {
 public:
  void put(Channel, std::string_view bytes) override { pieces.emplace_back(bytes); }
  void flush(Channel) override {}
  std::vector<std::string> pieces;
};

// The formatter writes what printf writes, but for the string arguments
// that hold a byte to escape, and hands each message on in one piece,
// however long.
TEST(MessageFormat, WritesWhatPrintfWritesButEscapesStringArguments) {
  Pieces sink;
  const SinkScope scope(sink);
  const std::string x600(600, 'x');
  const std::string long_name = x600 + "\x1b";
  msg("%04X %d %llu %zu %c %5.1f %% %-4d|%s", 0xBEEFu, -7, 123456789012ULL, std::size_t{42}, 'c', 2.5, 3, "\\");
  msg("[%8s] [%-8s] [%*s] [%-*s]", "\x01", "\x7f", 6, "\a", 6, "\a");
  // With a precision, bytes go out as they are.
  msg("%.*s|%.3s", 2, "\x1b[2J", "\x1b[1m");
  err_msg("%s!", long_name.c_str());
  errno = ENOENT;
  sys_errorf("Failed on %s", long_name.c_str());
  EXPECT_EQ(sink.pieces, (std::vector<std::string>{
                             "BEEF -7 123456789012 42 c   2.5 % 3   |\\",
                             "[    \\x01] [\\x7f    ] [  \\x07] [\\x07  ]",
                             "\x1b[|\x1b[1",
                             x600 + "\\e!",
                             "Failed on " + x600 + "\\e: No such file or directory\n",
                         }));
}

}  // namespace
