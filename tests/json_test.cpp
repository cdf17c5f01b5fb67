// The machine-read report (--json), run on real files: every line is checked
// strictly by tests/json_check.py and compared whole, the stat field against
// the file and the description's base64 against its text there.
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
  dir.write("x.rar", "whatever");
  ASSERT_EQ(mkfifo((dir / "fifo.dms").c_str(), 0600), 0);
  const Report r = report({"--json", "good.dms", "none.dms", "packed.dms", "crc.dms", "short.dms", "text.dms",
                           "fifo.dms", "missing.dms", "x.rar"});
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
      R"({"file": "x.rar", "format": null, "messages": [], "report": 2, "result": "unsupported"})",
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
  dir.write(name, DmsBuilder().add(80, "\xA9 x\r\n").bytes());
  const bool is_static = is_static_program(dizscan_binary());
  const std::string refused = "needs the C library's iconv modules, which this static dizscan cannot load";
  const struct {
    const char *charset;
    bool built_in;
    const char *text;  // the description's text where the name is known
  } cases[] = {
      {"latin1", true, R"("text": "\u00a9 x\r\n")"},
      {"ibm437", true, R"("text": "\u2310 x\r\n")"},
      {"IBM850", false, R"("text": "\u00ae x\r\n")"},
      {"NO-SUCH-CHARSET", false, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.charset);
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

}  // namespace
