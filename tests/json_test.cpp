// The machine-read report (--json), run on real files: every line is checked
// strictly by tests/json_check.py and compared whole, the stat field against
// the file and the description's base64 against its text there. Last, the
// report's sink alone, in this process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "runtime/config.h"
#include "runtime/json_report.h"
#include "runtime/settings.h"
#include "tests/e2e.h"
#include "tests/fault.h"

using namespace testing_support;

namespace {

const std::string kChecker = DIZSCAN_SOURCE_DIR "/tests/json_check.py";
const std::string kPython = "/usr/bin/python3";

// bytes as Python's bytes.hex() writes them.
std::string hex_of(const std::string &bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

class Json : public EndToEnd {
 protected:
  void SetUp() override {
    if (!is_executable(kPython)) GTEST_SKIP() << kPython << " is not installed";
  }

  // Runs dizscan with args and gives its report as the checker prints it,
  // one line per object; fails the test on a line that is not strictly
  // valid.
  struct Report {
    std::vector<std::string> lines;
    std::string err;
    int status;
  };
  Report report(const std::vector<std::string> &args, const std::string &program = DIZSCAN_BINARY) {
    std::vector<std::string> words{"dizscan"};
    words.insert(words.end(), args.begin(), args.end());
    const RunResult r = program == DIZSCAN_BINARY ? run(args) : testing_support::run(program, words, {.cwd = dir.path()});
    const RunResult checked = testing_support::run(kPython, {"python3", kChecker}, {.cwd = dir.path(), .input = r.out});
    EXPECT_EQ(checked.status, 0) << checked.err << "\nreport:\n" << r.out;
    Report rep{{}, r.err, r.status};
    for (std::size_t at = 0; at < checked.out.size();) {
      const std::size_t end = checked.out.find('\n', at);
      rep.lines.push_back(checked.out.substr(at, end - at));
      at = end + 1;
    }
    return rep;
  }
};

const std::string kDesc = "Great Game v1.2\r\n\"quoted\" back\\slash \xE9t\xE9 \x7F end\r\n";
const char kDescJson[] =
    R"({"bytes": 48, "charset": "ISO-8859-1", "text": "Great Game v1.2\r\n\"quoted\" back\\slash \u00e9t\u00e9 \u007f end\r\n"})";

std::string with_desc() { return DmsBuilder().add(0, "zero").add(1, "one").add(80, kDesc).bytes(); }

TEST_F(Json, EachResultOfADmsArchiveAndOfNames) {
  dir.write("good.dms", with_desc());
  dir.write("none.dms", DmsBuilder().add(0, "zero").add(1, "one").bytes());
  dir.write("packed.dms", DmsBuilder().add(1, "one").add({.number = 80, .data = "xx", .mode = 1}).bytes());
  dir.write("crc.dms", DmsBuilder().add({.number = 1, .data = "one", .data_crc = 0x1234}).bytes());
  dir.write("short.dms", DmsBuilder().add(1, "one").bytes().substr(0, 56 + 20 + 1));
  dir.write("text.dms", "not an archive");
  dir.write("x.bin", "whatever");
  ASSERT_EQ(mkfifo((dir / "fifo.dms").c_str(), 0600), 0);
  const Report r = report({"--json", "good.dms", "none.dms", "packed.dms", "crc.dms", "short.dms", "text.dms",
                           "fifo.dms", "missing.dms", "x.bin"});
  const std::vector<std::string> want = {
      std::string(R"({"description": )") + kDescJson +
          R"(, "file": "good.dms", "format": "dms", "messages": [], "report": 2, "result": "ok", "stat": true})",
      R"({"file": "none.dms", "format": "dms", "messages": [], "report": 2, "result": "no-description", "stat": true})",
      R"({"description": {"packed": true}, "file": "packed.dms", "format": "dms", "messages": [], "report": 2, "result": "ok", "stat": true})",
      R"({"file": "crc.dms", "format": "dms", "messages": ["  Corrupt DMS file, track(1) data CRC is invalid.", "     Found 1234 but calculated 56DC!"], "report": 2, "result": "damaged", "stat": true})",
      R"({"file": "short.dms", "format": "dms", "messages": ["  Corrupt DMS file, short read in track 1"], "report": 2, "result": "damaged", "stat": true})",
      R"({"file": "text.dms", "format": "dms", "messages": ["   Not a DMS file! 'not ' != 'DMS!'"], "report": 2, "result": "damaged", "stat": true})",
      R"({"file": "fifo.dms", "format": "dms", "messages": ["Failed to open file fifo.dms: Not a regular file"], "report": 2, "result": "unreadable"})",
      R"({"file": "missing.dms", "format": "dms", "messages": ["Sorry, no such file `missing.dms'."], "report": 2, "result": "unreadable"})",
      R"({"file": "x.bin", "format": null, "messages": [], "report": 2, "result": "unsupported"})",
  };
  EXPECT_EQ(r.lines, want);
  EXPECT_EQ(r.status, 1);
  // The messages went to standard error as well; file_id.diz was never
  // written.
  EXPECT_NE(r.err.find("  Corrupt DMS file, track(1) data CRC is invalid.\r\n"), std::string::npos);
  EXPECT_FALSE(dir.exists("file_id.diz"));
}

}  // namespace

namespace {

// Names with every kind of byte a name can hold, descriptions with every
// kind a record can: quotes, backslashes, control bytes, NUL, bytes above
// 0x7F and invalid UTF-8.
TEST_F(Json, HostileNamesAndTextsStayValid) {
  const std::string name = "a\"b\\c\x01\x1b[31m\xff\xc3.dms";
  const std::string text = std::string("x\0y\x1b[2J\xff\xfe\"\\", 11) + "\r\n";
  dir.write(name, DmsBuilder().add(1, "one").add(80, text).bytes());
  dir.write("-dash.dms", DmsBuilder().add(1, "one").bytes());
  const Report r = report({"--json", "--", name, "-dash.dms"});
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         R"({"description": {"bytes": 13, "charset": "ISO-8859-1", "text": "x\u0000y\u001b[2J\u00ff\u00fe\"\\\r\n"}, "file": "a\"b\\c\u0001\u001b[31m\ufffd\ufffd.dms", "file_base64": "YSJiXGMBG1szMW3/wy5kbXM=", "format": "dms", "messages": [], "report": 2, "result": "ok", "stat": true})",
                         R"({"file": "-dash.dms", "format": "dms", "messages": [], "report": 2, "result": "no-description", "stat": true})",
                     }));
  EXPECT_EQ(r.status, 0);

  // A message that names the file, and a description read as CP437.
  const Report cp = report({"--json", "--charset=CP437", "missing\xff\"\\.dms", name});
  ASSERT_EQ(cp.lines.size(), 2u);
  EXPECT_EQ(cp.lines[0],
            R"({"file": "missing\ufffd\"\\.dms", "file_base64": "bWlzc2luZ/8iXC5kbXM=", "format": "dms", "messages": ["Sorry, no such file `missing\ufffd\"\\.dms'."], "report": 2, "result": "unreadable"})");
  EXPECT_NE(cp.lines[1].find(R"("charset": "CP437", "text": "x\u0000y\u001b[2J\u00a0\u25a0\"\\\r\n")"), std::string::npos)
      << cp.lines[1];
}

// Names other than the two built-in tables go through iconv, whose modules
// a static dizscan cannot load: it refuses them with a message that says
// so, before any name is handled.
TEST_F(Json, CharsetsBeyondTheBuiltInOnesNeedIconvModules) {
  const std::string name = "c.dms";
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const bool is_static = is_static_program(dizscan_binary());
  const std::string refused = "needs the C library's iconv modules, which this static dizscan cannot load";
  const struct {
    const char *charset;
    bool built_in;
    const char *text;  // the description's text where the name is known
    const char *named;  // and the one name the report gives the charset
    std::string desc = "\xA9 x\r\n";
  } cases[] = {
      {"latin1", true, R"("text": "\u00a9 x\r\n")", "ISO-8859-1"},
      {"ibm437", true, R"("text": "\u2310 x\r\n")", "CP437"},
      {"cp437", true, R"("text": "\u2310 x\r\n")", "CP437"},
      // The format's own, as without --charset.
      {"auto", true, R"("text": "\u00a9 x\r\n")", "ISO-8859-1"},
      {"IBM850", false, R"("text": "\u00ae x\r\n")", "IBM850"},
      // Aliases in iconv's table, of a built-in table and of another.
      {"l1", false, R"("text": "\u00a9 x\r\n")", "ISO-8859-1"},
      {"437", false, R"("text": "\u2310 x\r\n")", "CP437"},
      {"cp850", false, R"("text": "\u00ae x\r\n")", "IBM850"},
      {"NO-SUCH-CHARSET", false, nullptr, nullptr},
      // iconv writes the values of UCS-4 above U+10FFFF in the long forms
      // that UTF-8 gave up, which must not reach the report: each
      // ill-formed part becomes U+FFFD. (The checker shows U+10203, the
      // first of every byte, as its surrogate pair.)
      {"UCS-4", false, R"("text": "\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")", "UCS-4", "\x7f\xff\xff\xff"},
      {"UCS-4BE", false, R"("text": "\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")", "UCS-4BE", "\x7f\xff\xff\xff"},
      {"WCHAR_T", false, R"("text": "\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")", "WCHAR_T", "\xff\xff\xff\x7f"},
      {"UCS-4", false, R"("text": "\ud800\ude03\ufffd)", "UCS-4", every_byte},
      {"UCS-4BE", false, R"("text": "\ud800\ude03\ufffd)", "UCS-4BE", every_byte},
      {"WCHAR_T", false, R"("text": "\ufffd)", "WCHAR_T", every_byte},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.charset) + " " + std::to_string(c.desc.size()));
    dir.write(name, DmsBuilder().add(80, c.desc).bytes());
    const Report r = report({"--json", std::string("--charset=") + c.charset, name});
    if (is_static && !c.built_in) {
      EXPECT_TRUE(r.lines.empty());
      EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
      EXPECT_EQ(r.status, 1);
    } else if (c.text == nullptr) {
      EXPECT_TRUE(r.lines.empty());
      EXPECT_EQ(r.err, std::string("Unknown character set ") + c.charset + " for --charset.\n");
      EXPECT_EQ(r.status, 1);
    } else {
      ASSERT_EQ(r.lines.size(), 1u);
      EXPECT_NE(r.lines[0].find(c.text), std::string::npos) << r.lines[0];
      EXPECT_NE(r.lines[0].find(std::string(R"("charset": ")") + c.named + "\""), std::string::npos) << r.lines[0];
      EXPECT_EQ(r.status, 0);
    }
  }
}

// Test mode reports every name, each with its description; stripping
// reports what it dropped; -a is refused before anything is touched.
TEST_F(Json, ModesReportEveryName) {
  dir.write("good.dms", with_desc());
  dir.write("bad.dms", "DMS!");
  dir.write("none.dms", DmsBuilder().add(1, "one").bytes());
  const Report t = report({"-t", "--json", "good.dms", "bad.dms", "none.dms"});
  ASSERT_EQ(t.lines.size(), 3u);
  EXPECT_EQ(t.lines[0], std::string(R"({"description": )") + kDescJson +
                            R"(, "file": "good.dms", "format": "dms", "messages": [], "report": 2, "result": "ok", "stat": true})");
  EXPECT_EQ(t.lines[1],
            R"({"file": "bad.dms", "format": "dms", "messages": ["   Could not read DMS header!"], "report": 2, "result": "damaged", "stat": true})");
  EXPECT_EQ(t.lines[2],
            R"({"file": "none.dms", "format": "dms", "messages": [], "report": 2, "result": "no-description", "stat": true})");
  EXPECT_EQ(t.status, 1);

  const std::string stripped = DmsBuilder().add(1, "one").add(80, kDesc).bytes();
  dir.write("banner.dms", DmsBuilder().add(0xFFFF, "ad").add(1, "one").add(80, kDesc).bytes());
  const Report s = report({"-r", "--json", "banner.dms"});
  EXPECT_EQ(s.lines, (std::vector<std::string>{
                         std::string(R"({"description": )") + kDescJson +
                         R"(, "file": "banner.dms", "format": "dms", "messages": ["Stripped 1 head, 0 tail and 0 track banners"], "report": 2, "result": "ok", "stat": true, "stripped": {"head": 1, "tail": 0, "track": 0}})"}));
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(dir.read("banner.dms"), stripped);

  const std::string before = dir.read("none.dms");
  const RunResult a = run({"--json", "-a", "none.dms"}, {.input = "text\n\n"});
  EXPECT_EQ(a.out, "");
  EXPECT_EQ(a.err.rfind("-a asks for a description at the terminal and cannot be used with --json.\n", 0), 0u) << a.err;
  EXPECT_EQ(a.status, 1);
  EXPECT_EQ(dir.read("none.dms"), before);
  // Nothing but the report reaches standard output, the usage text neither.
  const RunResult nothing = run({"--json"});
  EXPECT_EQ(nothing.out, "");
  EXPECT_EQ(nothing.err.rfind("This program scans", 0), 0u) << nothing.err;
  EXPECT_EQ(nothing.status, 1);
}

TEST_F(Json, LhaArchivesTestedWhole) {
  // The description is decoded and shown; under -t every member is checked
  // too, so damage in another one is found.
  std::string lha = lha_archive({{.name = "README", .data = "read me"}, {.name = "FILE_ID.DIZ", .data = "An LHA desc\r\n"}});
  dir.write("good.lha", lha);
  lha[lha_data_offsets({{.name = "README", .data = "read me"}})[0]] ^= 1;
  dir.write("bad.lzh", lha);
  const Report plain = report({"--json", "good.lha", "bad.lzh"});
  const std::string good =
      R"({"description": {"bytes": 13, "charset": "ISO-8859-1", "members": ["file_id.diz"], "text": "An LHA desc\r\n"}, "file": "good.lha", "format": "lha", "messages": [], "report": 2, "result": "ok", "stat": true})";
  EXPECT_EQ(plain.lines, (std::vector<std::string>{good, R"({"description": {"bytes": 13, "charset": "ISO-8859-1", "members": ["file_id.diz"], "text": "An LHA desc\r\n"}, "file": "bad.lzh", "format": "lha", "messages": [], "report": 2, "result": "ok", "stat": true})"}));
  EXPECT_EQ(plain.status, 0);
  const Report tested = report({"-t", "--json", "good.lha", "bad.lzh"});
  EXPECT_EQ(tested.lines, (std::vector<std::string>{good, R"({"description": {"bytes": 13, "charset": "ISO-8859-1", "members": ["file_id.diz"], "text": "An LHA desc\r\n"}, "file": "bad.lzh", "format": "lha", "messages": ["Damaged member readme in bad.lzh: 7 of 7 bytes, CRC error"], "report": 2, "result": "damaged", "stat": true})"}));
  EXPECT_EQ(tested.status, 1);
}


// A whole-archive test judges every member, whatever failed before it: the
// description behind a damaged member is still reported, damage outranks a
// method that cannot be decoded, and each failure is said once.
TEST_F(Json, LhaTestsGoOnPastAFailedMember) {
  const LhaMember desc{.name = "FILE_ID.DIZ", .data = "An LHA desc\r\n"};
  const LhaMember bad{.name = "BAD", .data = "bad data", .crc = 0x1234};
  const LhaMember odd{.name = "ODD", .data = "odd data", .method = "-lhz-"};
  const LhaMember fine{.name = "FINE", .data = "fine data"};
  const std::string described =
      R"("description": {"bytes": 13, "charset": "ISO-8859-1", "members": ["file_id.diz"], "text": "An LHA desc\r\n"}, )";
  const std::string damaged = "Damaged member bad in x.lha: 8 of 8 bytes, CRC error";
  const std::string undecoded = "Cannot decode member odd in x.lha: unknown method -lhz-";
  const struct {
    const char *what;
    std::vector<LhaMember> members;
    bool has_description;
    std::vector<std::string> messages;
    const char *result;
  } rows[] = {
      {"damage, then the description", {bad, desc}, true, {damaged}, "damaged"},
      {"undecodable, damage, description", {odd, bad, desc}, true, {undecoded, damaged}, "damaged"},
      {"damage, then undecodable", {bad, odd, desc}, true, {damaged, undecoded}, "damaged"},
      {"undecodable alone", {fine, odd, desc}, true, {undecoded}, "untestable"},
      {"description, then damage", {desc, fine, bad}, true, {damaged}, "damaged"},
      {"damage, no description", {fine, bad}, false, {damaged}, "damaged"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    dir.write("x.lha", lha_archive(row.members));
    std::string messages;
    for (const std::string &m : row.messages) messages += (messages.empty() ? "\"" : ", \"") + m + "\"";
    const Report r = report({"-t", "--json", "x.lha"});
    EXPECT_EQ(r.lines, std::vector<std::string>{"{" + (row.has_description ? described : "") +
                                                R"("file": "x.lha", "format": "lha", "messages": [)" + messages +
                                                R"(], "report": 2, "result": ")" + row.result + R"(", "stat": true})"});
    std::string err;
    for (const std::string &m : row.messages) err += m + "\n";
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, 1);
  }
}
}  // namespace

namespace {

// The scripts of the README's examples, as its code blocks hold them.
std::vector<std::string> readme_scripts(const std::string &readme) {
  std::vector<std::string> scripts;
  for (std::size_t at = readme.find("\n```"); at != std::string::npos; at = readme.find("\n```", at + 1)) {
    const std::size_t body = readme.find('\n', at + 1) + 1;
    if (readme.compare(body, 2, "#!") != 0) continue;
    const std::size_t end = readme.find("```", body);
    scripts.push_back(readme.substr(body, end - body));
    at = end;
  }
  return scripts;
}

// The scripts of the manual page's examples, roff escapes undone.
std::vector<std::string> manual_scripts(const std::string &page) {
  std::vector<std::string> scripts;
  for (std::size_t at = page.find(".EX\n#!"); at != std::string::npos; at = page.find(".EX\n#!", at + 1)) {
    const std::size_t body = at + 4;
    std::string script = page.substr(body, page.find(".EE\n", body) - body);
    for (const auto &[from, to] : {std::pair<std::string, std::string>{"\\-", "-"}, {"\\&", ""}, {"\\e", "\\"}})
      for (std::size_t i = script.find(from); i != std::string::npos; i = script.find(from, i + to.size()))
        script.replace(i, from.size(), to);
    scripts.push_back(script);
  }
  return scripts;
}

TEST(Docs, ReadmeAndManualPageGiveTheSameScripts) {
  const std::vector<std::string> readme = readme_scripts(read_file(DIZSCAN_SOURCE_DIR "/README.md"));
  EXPECT_EQ(readme, manual_scripts(read_file(DIZSCAN_SOURCE_DIR "/man/dizscan.1.in")));
  ASSERT_EQ(readme.size(), 3u);
  EXPECT_EQ(readme[2], read_file(DIZSCAN_SOURCE_DIR "/examples/sort-uploads.py"));
}

}  // namespace

namespace {

// The README's upload script, run by two nodes at once over one upload
// directory, leaves what one run leaves. The first run's test of them all is
// stopped as it opens the LHA archive (which only the test opens), the
// second run goes through whole meanwhile, then the first goes on.
class SortUploads : public Json {
 protected:
  const std::string script = DIZSCAN_SOURCE_DIR "/examples/sort-uploads.py";

  // Fills an upload directory of its own under dir.
  std::string uploads(const std::string &name) {
    const std::string up = dir / name;
    for (const char *sub : {"", "/up", "/diz", "/bad"}) EXPECT_EQ(mkdir((up + sub).c_str(), 0755), 0);
    write_file(up + "/up/a.dms", with_desc());
    write_file(up + "/up/b.dms", DmsBuilder().add(0xFFFF, "ad").add(1, "one").add(80, "B text\r\n").bytes());
    write_file(up + "/up/-dash.dms", DmsBuilder().add(1, "one").add(80, "dash\r\n").bytes());
    write_file(up + "/up/c.lha", lha_archive({{.name = "FILE_ID.DIZ", .data = "C text\r\n"}}));
    write_file(up + "/up/damaged.dms", DmsBuilder().add({.number = 1, .data = "x", .data_crc = 1}).bytes());
    write_file(up + "/up/notes.txt", "hello");
    return up;
  }

  RunOptions node(const std::string &up, std::vector<std::string> env = {}) {
    env.push_back("PATH=" + std::string(DIZSCAN_BINARY).substr(0, std::string(DIZSCAN_BINARY).rfind('/')) +
                  ":/usr/bin:/bin");
    return {.cwd = up, .env = env};
  }

  // Every file under up, with its bytes.
  static std::vector<std::pair<std::string, std::string>> tree(const std::string &up) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const char *sub : {"up", "diz", "bad"})
      for (const auto &entry : std::filesystem::directory_iterator(up + "/" + sub))
        files.emplace_back(std::string(sub) + "/" + entry.path().filename().string(), read_file(entry.path()));
    std::sort(files.begin(), files.end());
    return files;
  }
};

// An upload whose name the quarantine holds already stays where it is: the
// one quarantined before is never replaced.
TEST_F(SortUploads, AQuarantinedUploadIsNeverReplaced) {
  const std::string up = uploads("one");
  write_file(up + "/bad/damaged.dms", "quarantined before");
  const RunResult r = testing_support::run(kPython, {"python3", script, "up", "diz", "bad"}, node(up));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("up/damaged.dms: left in place: quarantine holds one of that name\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(up + "/bad/damaged.dms"), "quarantined before");
  EXPECT_EQ(read_file(up + "/up/damaged.dms"), DmsBuilder().add({.number = 1, .data = "x", .data_crc = 1}).bytes());
}

TEST_F(SortUploads, TwoNodesAtOnceStoreWhatOneStores) {
  const std::string one = uploads("one");
  const RunResult alone = testing_support::run(kPython, {"python3", script, "up", "diz", "bad"}, node(one));
  EXPECT_EQ(alone.status, 0) << alone.err;
  const auto want = tree(one);
  // What the single run left: each description stored, the banner stripped,
  // the damaged archive moved aside.
  EXPECT_EQ(read_file(one + "/diz/b.dms.diz"), "B text\r\n");
  EXPECT_EQ(read_file(one + "/diz/-dash.dms.diz"), "dash\r\n");
  EXPECT_EQ(read_file(one + "/diz/c.lha.diz"), "C text\r\n");
  EXPECT_TRUE(file_exists(one + "/bad/damaged.dms"));
  EXPECT_EQ(read_file(one + "/up/b.dms"), DmsBuilder().add(1, "one").add(80, "B text\r\n").bytes());

  const std::string two = uploads("two");
  const std::string mark = dir / "stopped";
  std::vector<std::string> stop = fault_env({.call = "openat", .name = "c.lha", .mark = mark, .stop = true});
  Child first = start(kPython, {"python3", script, "up", "diz", "bad"}, node(two, stop));
  // The first node's dizscan stops itself and names its process in the mark.
  std::string named;
  for (int i = 0; i < 60000 && !named.ends_with('\n'); ++i) {
    usleep(1000);
    if (file_exists(mark)) named = read_file(mark);
  }
  ASSERT_TRUE(named.ends_with('\n')) << "the first node never reached the LHA archive";
  const pid_t stopped = static_cast<pid_t>(std::stol(named));
  const RunResult second = testing_support::run(kPython, {"python3", script, "up", "diz", "bad"}, node(two));
  EXPECT_EQ(second.status, 0) << second.err;
  ASSERT_EQ(kill(stopped, SIGCONT), 0);
  const RunResult first_result = first.finish();
  EXPECT_EQ(first_result.status, 0) << first_result.err;
  EXPECT_EQ(tree(two), want);
}

}  // namespace

namespace {

// ZIP archives under -t: tested whole with unzip -tqq, whose report joins the
// messages, and their description read as without -t.
TEST_F(Json, ZipArchivesTestedWhole) {
  if (!is_executable(kZipProgram) || !is_executable(DIZSCAN_UNZIP)) GTEST_SKIP() << "zip or unzip is missing";
  const std::string good = zip_archive({{"FILE_ID.DIZ", "\xC9\xCD\xBB zip\r\n"}, {"other.txt", "other text"}});
  dir.write("good.zip", good);
  // The other member's data changed: its CRC no longer holds.
  std::string bad = good;
  const std::size_t at = bad.find("other text");
  ASSERT_NE(at, std::string::npos);
  bad[at] = 'O';
  dir.write("bad.zip", bad);
  dir.write("secret.zip", zip_archive({{"FILE_ID.DIZ", "secret\r\n"}}, {"-P", "pw"}));
  dir.write("none.zip", zip_archive({{"other.txt", "other text"}}));
  const std::string desc =
      R"("description": {"bytes": 9, "charset": "CP437", "members": ["FILE_ID.DIZ"], "text": "\u2554\u2550\u2557 zip\r\n"}, )";
  const Report plain = report({"--json", "good.zip", "bad.zip", "none.zip"});
  EXPECT_EQ(plain.lines,
            (std::vector<std::string>{
                "{" + desc + R"("file": "good.zip", "format": "zip", "messages": [], "report": 2, "result": "ok", "stat": true})",
                "{" + desc + R"("file": "bad.zip", "format": "zip", "messages": [], "report": 2, "result": "ok", "stat": true})",
                R"({"file": "none.zip", "format": "zip", "messages": ["caution: filename not matched:  FILE_ID.DIZ"], "report": 2, "result": "no-description", "stat": true})",
            }));
  EXPECT_EQ(plain.status, 0);

  const Report tested = report({"-t", "--json", "good.zip", "bad.zip", "secret.zip"});
  ASSERT_EQ(tested.lines.size(), 3u);
  EXPECT_EQ(tested.lines[0], plain.lines[0]);
  // unzip names the member whose CRC failed.
  const std::string damaged = "{" + desc + R"("file": "bad.zip", "format": "zip", "messages": ["other.txt )";
  EXPECT_EQ(tested.lines[1].rfind(damaged, 0), 0u) << tested.lines[1];
  EXPECT_NE(tested.lines[1].find(R"(bad CRC )"), std::string::npos) << tested.lines[1];
  EXPECT_NE(tested.lines[1].find(R"("result": "damaged")"), std::string::npos) << tested.lines[1];
  EXPECT_NE(tested.lines[2].find(R"("result": "untestable")"), std::string::npos) << tested.lines[2];
  EXPECT_NE(tested.lines[2].find("unable to get password"), std::string::npos) << tested.lines[2];
  EXPECT_EQ(tested.status, 1);
}

// A description cut at the bound says so; a name whose lock another run
// holds beyond its bound is unreadable.
// ZIP archives changed where the tests need a fault unzip reports. Offsets
// are those of the little-endian fields of the local and central headers.
std::uint32_t le(const std::string &bytes, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}
void set_le(std::string &bytes, std::size_t at, int size, std::uint32_t v) {
  for (int i = 0; i < size; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xFF);
}
// The archive with the method of member name set to method (14, LZMA, is
// one that unzip does not decode) in both its headers.
std::string with_method(std::string zip, const std::string &name, std::uint16_t method) {
  for (const auto &[signature, name_length, name_at, method_at] :
       {std::tuple{std::string("PK\x03\x04"), 26, 30, 8}, std::tuple{std::string("PK\x01\x02"), 28, 46, 10}}) {
    for (std::size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4))
      if (zip.compare(at + static_cast<std::size_t>(name_at), le(zip, at + static_cast<std::size_t>(name_length), 2),
                      name) == 0)
        set_le(zip, at + static_cast<std::size_t>(method_at), 2, method);
  }
  return zip;
}
// The archive with the byte at the first occurrence of text flipped: a
// stored member's data, whose CRC then fails.
std::string flipped(std::string zip, const std::string &text) {
  const std::size_t at = zip.find(text);
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) zip[at] ^= 0x20;
  return zip;
}
// The archive with a second central entry that names the first member's
// local header again, under another name: overlapped components.
std::string overlapped(const std::string &zip) {
  const std::size_t end = zip.rfind("PK\x05\x06");
  const std::size_t central = le(zip, end + 16, 4);
  std::string entry = zip.substr(central, zip.find("PK\x01\x02", central + 4) - central);
  entry[46] ^= 1;  // another name for it
  std::string tail = zip.substr(end);
  set_le(tail, 8, 2, le(tail, 8, 2) + 1);
  set_le(tail, 10, 2, le(tail, 10, 2) + 1);
  set_le(tail, 12, 4, le(tail, 12, 4) + static_cast<std::uint32_t>(entry.size()));
  return zip.substr(0, end) + entry + tail;
}
// The end record alone, with an archive comment.
std::string end_record_only(const std::string &comment) {
  std::string zip = std::string("PK\x05\x06", 4) + std::string(16, '\0');
  zip += static_cast<char>(comment.size());
  zip += '\0';
  return zip + comment;
}

// unzip's exit status on the archive open as descriptor 3, for its words;
// in a session of its own, so that no terminal is asked for a password.
int unzip_status(const std::string &archive, const std::vector<std::string> &words) {
  std::vector<std::string> args{"setsid", "-w", "/bin/sh", "-c", "exec 3<\"$0\" && exec \"$@\"", archive, DIZSCAN_UNZIP};
  args.insert(args.end(), words.begin(), words.end());
  return testing_support::run("/usr/bin/setsid", args, {}).status;
}

// A JSON string of ASCII text, as the checker prints it.
std::string json_of(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Every status of unzip that a real archive reaches, and what each gives
// with and without the whole-archive test: the description is read
// whatever the test found, damage outranks a member that cannot be
// verified, and each of unzip's lines is said once.
TEST_F(Json, EveryStatusOfUnzipGivesItsResult) {
  if (!is_executable(kZipProgram) || !is_executable(DIZSCAN_UNZIP)) GTEST_SKIP() << "zip or unzip is missing";
  const ArchiveMember desc{"FILE_ID.DIZ", "zip desc\r\n"}, other{"other.txt", "other text"};
  const std::string good = zip_archive({desc, other});
  // An archive of an encrypted member and plain ones, in the order given.
  const auto with_secret = [&](bool secret_first, bool damaged) {
    ScratchDir staging;
    staging.write("secret.txt", "secret text");
    staging.write(desc.name, desc.data);
    staging.write(other.name, other.data);
    const auto add = [&](std::vector<std::string> words) {
      words.insert(words.begin(), {"zip", "-q", "-X"});
      EXPECT_EQ(testing_support::run(kZipProgram, words, {.cwd = staging.path()}).status, 0);
    };
    if (secret_first) add({"-P", "pw", "made.zip", "secret.txt"});
    add({"made.zip", other.name, desc.name});
    if (!secret_first) add({"-P", "pw", "made.zip", "secret.txt"});
    return damaged ? flipped(staging.read("made.zip"), "other text") : staging.read("made.zip");
  };
  std::string broken_central = good;
  broken_central[broken_central.find("PK\x01\x02", broken_central.find("PK\x01\x02") + 4) + 2] = '\0';
  const std::string described = R"("description": {"bytes": 10, "charset": "CP437", "members": ["FILE_ID.DIZ"], "text": "zip desc\r\n"}, )";
  const std::string none;
  const struct Row {
    const char *what;
    std::string archive;
    int shown_status, tested_status;  // of unzip -C -p and of unzip -tqq
    const char *plain, *tested;       // the results without and with -t
    std::string description;          // in both reports
    std::vector<std::string> tested_messages;  // each said once under -t
  } rows[] = {
      {"intact", good, 0, 0, "ok", "ok", described, {}},
      {"data in front", std::string(6, '\0') + good, 1, 1, "ok", "ok", described,
       {"warning [x.zip]:  6 extra bytes at beginning or within zipfile", "  (attempting to process anyway)"}},
      {"no members", end_record_only(""), 1, 1, "no-description", "no-description", none,
       {"warning [x.zip]:  zipfile is empty"}},
      {"a comment alone", end_record_only("just a comment"), 1, 1, "no-description", "no-description", none,
       {"warning [x.zip]:  zipfile is empty"}},
      {"no description", zip_archive({other}), 11, 0, "no-description", "no-description", none,
       {"caution: filename not matched:  FILE_ID.DIZ"}},
      {"another member's CRC", flipped(good, "other text"), 0, 2, "ok", "damaged", described, {}},
      {"the description's CRC", flipped(good, "zip desc"), 2, 2, "damaged", "damaged",
       R"("description": {"bytes": 10, "charset": "CP437", "members": ["FILE_ID.DIZ"], "text": "Zip desc\r\n"}, )",
       {"FILE_ID.DIZ             bad CRC 7a46b92d  (should be 351bbafd)"}},
      {"a broken central directory", broken_central, 3, 3, "damaged", "damaged", described,
       {"error:  expected central file header signature not found (file #2)."}},
      {"no ZIP archive", "not a zip archive\n", 9, 9, "damaged", "damaged", none, {}},
      {"overlapped components", overlapped(good), 0, 12, "ok", "damaged", described,
       {"error: invalid zip file with overlapped components (possible zip bomb)"}},
      {"an encrypted description", zip_archive({desc}, {"-P", "pw"}), 5, 5, "untestable", "untestable", none,
       {"   skipping: FILE_ID.DIZ             unable to get password"}},
      {"an encrypted member", with_secret(false, false), 0, 5, "ok", "untestable", described,
       {"   skipping: secret.txt              unable to get password"}},
      {"damaged, then encrypted", with_secret(false, true), 0, 5, "ok", "damaged", described,
       {"   skipping: secret.txt              unable to get password"}},
      {"encrypted, then damaged", with_secret(true, true), 0, 5, "ok", "damaged", described,
       {"   skipping: secret.txt              unable to get password"}},
      {"a method unzip lacks", with_method(good, "other.txt", 14), 0, 81, "ok", "untestable", described, {}},
      {"the description in it", with_method(good, "FILE_ID.DIZ", 14), 81, 81, "untestable", "untestable", none,
       {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    dir.write("x.zip", row.archive);
    EXPECT_EQ(unzip_status(dir / "x.zip", {"-C", "-p", "/dev/fd/3", "FILE_ID.DIZ"}), row.shown_status);
    EXPECT_EQ(unzip_status(dir / "x.zip", {"-tqq", "/dev/fd/3"}), row.tested_status);
    for (const bool test : {false, true}) {
      SCOPED_TRACE(test ? "-t" : "no -t");
      std::vector<std::string> args{"--json", "x.zip"};
      if (test) args.insert(args.begin(), "-t");
      const Report r = report(args);
      ASSERT_EQ(r.lines.size(), 1u);
      const std::string &line = r.lines[0];
      const char *result = test ? row.tested : row.plain;
      EXPECT_EQ(line.rfind("{" + row.description + R"("file": "x.zip", "format": "zip", "messages": [)", 0), 0u)
          << line;
      EXPECT_NE(line.find(std::string(R"("result": ")") + result + "\""), std::string::npos) << line;
      EXPECT_EQ(r.status, std::string(result) == "ok" || std::string(result) == "no-description" ? 0 : 1);
      EXPECT_EQ(r.err.find("/dev/fd/3"), std::string::npos) << r.err;
      if (test) {
        for (const std::string &m : row.tested_messages) {
          const std::size_t at = r.err.find(m + "\n");
          EXPECT_NE(at, std::string::npos) << r.err;
          EXPECT_EQ(r.err.find(m + "\n", at + 1), std::string::npos) << "said twice: " << m << "\n" << r.err;
        }
      }
      // Each line of standard error is one of the messages, in order.
      std::string messages;
      for (std::size_t at = 0; at < r.err.size();) {
        const std::size_t end = r.err.find('\n', at);
        messages += (messages.empty() ? "" : ", ") + json_of(r.err.substr(at, end - at));
        at = end + 1;
      }
      EXPECT_NE(line.find(R"("messages": [)" + messages + "]"), std::string::npos) << line << "\n" << r.err;
    }
  }
}

// Both spellings of the description are shown, in the archive's order, and
// the report names each member it joined.
TEST_F(Json, ZipDescriptionsOfSeveralMembersNameThem) {
  if (!is_executable(kZipProgram) || !is_executable(DIZSCAN_UNZIP)) GTEST_SKIP() << "zip or unzip is missing";
  dir.write("x.zip", zip_archive({{"file_id.diz", "lower\r\n"}, {"other.txt", "other"}, {"FILE_ID.DIZ", "UPPER\r\n"}}));
  const Report r = report({"--json", "x.zip"});
  EXPECT_EQ(r.lines, std::vector<std::string>{
                         R"({"description": {"bytes": 14, "charset": "CP437", "members": ["file_id.diz", "FILE_ID.DIZ"], "text": "lower\r\nUPPER\r\n"}, "file": "x.zip", "format": "zip", "messages": [], "report": 2, "result": "ok", "stat": true})"});
}

TEST_F(Json, CutDescriptionsAndLockedNames) {
  dir.write("big.dms", DmsBuilder().add(1, "one").add(80, std::string(kDescLimit + 1, 'x')).bytes());
  const Report cut = report({"--json", "big.dms"});
  ASSERT_EQ(cut.lines.size(), 1u);
  EXPECT_NE(cut.lines[0].find(R"("truncated": true)"), std::string::npos);
  EXPECT_NE(cut.lines[0].find(std::string(R"("bytes": )") + std::to_string(kDescLimit) + ","), std::string::npos);
  EXPECT_NE(cut.lines[0].find(R"("result": "failed")"), std::string::npos);
  EXPECT_EQ(cut.status, 1);
  // Held by this process, through a descriptor of its own; the test build
  // waits a second for it.
  dir.write("locked.dms", with_desc());
  const int held = open((dir / "locked.dms").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const Report locked = report({"-t", "--json", "locked.dms"}, TEST_LOCKS_BINARY);
  close(held);
  EXPECT_EQ(locked.lines,
            (std::vector<std::string>{
                R"({"file": "locked.dms", "format": "dms", "messages": ["Waiting for locked.dms: another process holds its lock.", "locked.dms is locked by another process; it was left as it was."], "report": 2, "result": "locked", "stat": true})"}));
  EXPECT_EQ(locked.status, 1);
}

}  // namespace

namespace {

// Over every archive of the shared corpus the report agrees with the plain
// mode: the description it carries is what the plain mode shows, and its
// result fails exactly where the plain mode's status does.
TEST_F(Json, AgreesWithThePlainModeOverTheCorpus) {
  const std::string corpus = corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "the shared corpus is not beside the project";
  std::vector<std::string> names;
  for (const char *sub : {"/dms", "/diz"})
    for (const auto &entry : std::filesystem::directory_iterator(corpus + sub)) names.push_back(entry.path());
  std::sort(names.begin(), names.end());
  std::vector<std::string> args{"--json"};
  args.insert(args.end(), names.begin(), names.end());
  const RunResult reported = run(args);
  const RunResult checked =
      testing_support::run(kPython, {"python3", "-c", R"(
import base64, json, sys
for line in sys.stdin.buffer:
    o = json.loads(line.decode("utf-8", "strict"))
    d = o.get("description", {})
    print(o["result"], base64.b64decode(d["base64"]).hex() if "base64" in d else "-")
)"},
                           {.cwd = dir.path(), .input = reported.out});
  ASSERT_EQ(checked.status, 0) << checked.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < checked.out.size();) {
    const std::size_t end = checked.out.find('\n', at);
    lines.push_back(checked.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const RunResult plain = run({"-s", names[i]});
    const std::string result = lines[i].substr(0, lines[i].find(' '));
    EXPECT_EQ(plain.status, result == "ok" || result == "no-description" ? 0 : 1) << lines[i];
    const std::string shown = lines[i].substr(lines[i].find(' ') + 1);
    EXPECT_EQ(shown, plain.out.empty() && result != "ok" ? "-" : hex_of(plain.out));
  }
}

// Runs that share one file opened for appending keep every line whole, a
// line of twice the size of stdio's buffer too: each leaves in one write.
TEST_F(Json, ParallelRunsAppendingToOneFileKeepEveryLineWhole) {
  if (!is_executable(kZipProgram) || !is_executable(DIZSCAN_UNZIP)) GTEST_SKIP() << "zip or unzip is missing";
  std::string long_desc;
  for (int i = 0; long_desc.size() < 6000; ++i) long_desc += "Line " + std::to_string(i) + " of a long description\r\n";
  std::vector<std::string> names;
  for (int i = 0; i < 240; ++i) {
    const std::string name = std::to_string(i) + "a.dms";
    dir.write(name, i % 6 == 0 ? DmsBuilder().add(1, "one").add(80, long_desc).bytes() : with_desc());
    names.push_back(name);
  }
  dir.write("l.lha", lha_archive({{.name = "FILE_ID.DIZ", .data = long_desc}}));
  dir.write("z.zip", zip_archive({{"FILE_ID.DIZ", long_desc}}));
  dir.write("bad.zip", "not a zip archive\n");
  names.insert(names.end(), {"l.lha", "z.zip", "bad.zip", "missing.dms"});
  if (const std::string corpus = corpus_dir(); !corpus.empty())
    for (const char *sub : {"/dms", "/diz"})
      for (const auto &entry : std::filesystem::directory_iterator(corpus + sub)) names.push_back(entry.path());
  std::string list;
  for (const std::string &name : names) list += name + '\0';
  dir.write("names", list);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    unlink((dir / "report").c_str());
    const RunResult r = testing_support::run(
        "/bin/sh",
        {"sh", "-c", "xargs -0 -P 8 -n 8 \"$0\" -t --json -- <names >>report 2>/dev/null; exit 0", dizscan_binary()},
        {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    const RunResult checked =
        testing_support::run(kPython, {"python3", kChecker}, {.cwd = dir.path(), .input = dir.read("report")});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(std::count(checked.out.begin(), checked.out.end(), '\n'), static_cast<long>(names.size()));
  }
}

// Each sink reads the description in the charset it was given, or else in
// the format's own, whichever sink came before it in the process.
TEST(JsonSink, ReadsTheDescriptionInTheCharsetItWasGiven) {
  const struct {
    const char *given;           // the charset the sink is given, or null
    const char *format_charset;  // the format's own
    const char *expected;        // the end of the report's line
  } cases[] = {
      {"ibm437", "ISO-8859-1", "\"text\":\"\u2310 x\",\"charset\":\"CP437\"}}"},
      {"latin1", "CP437", "\"text\":\"\u00a9 x\",\"charset\":\"ISO-8859-1\"}}"},
      {"ibm437", "ISO-8859-1", "\"text\":\"\u2310 x\",\"charset\":\"CP437\"}}"},
      {nullptr, "CP437", "\"text\":\"\u2310 x\",\"charset\":\"CP437\"}}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.given != nullptr ? c.given : "(none)");
    JsonSink sink(c.given);
    sink.description("\xA9 x");
    const std::string line = sink.line("a.dms", "dms", c.format_charset, Result::kOk);
    EXPECT_TRUE(line.ends_with(std::string(c.expected) + "\n")) << line;
  }
}

}  // namespace
