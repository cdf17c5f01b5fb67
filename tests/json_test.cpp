// The machine-read report (--json), run on real files: every line is checked
// strictly by tests/json_check.py and compared whole, the stat field against
// the file and the description's base64 against its text there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e.h"

using namespace testing_support;

namespace {

const std::string kChecker = DIZSCAN_SOURCE_DIR "/tests/json_check.py";
const std::string kPython = "/usr/bin/python3";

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
  Report report(const std::vector<std::string> &args) {
    const RunResult r = run(args);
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
          R"(, "file": "good.dms", "format": "dms", "messages": [], "report": 1, "result": "ok", "stat": true})",
      R"({"file": "none.dms", "format": "dms", "messages": [], "report": 1, "result": "no-description", "stat": true})",
      R"({"description": {"packed": true}, "file": "packed.dms", "format": "dms", "messages": [], "report": 1, "result": "ok", "stat": true})",
      R"({"file": "crc.dms", "format": "dms", "messages": ["  Corrupt DMS file, track(1) data CRC is invalid.", "     Found 1234 but calculated 56DC!"], "report": 1, "result": "damaged", "stat": true})",
      R"({"file": "short.dms", "format": "dms", "messages": ["  Corrupt DMS file, short read in track 1"], "report": 1, "result": "damaged", "stat": true})",
      R"({"file": "text.dms", "format": "dms", "messages": ["   Not a DMS file! 'not ' != 'DMS!'"], "report": 1, "result": "damaged", "stat": true})",
      R"({"file": "fifo.dms", "format": "dms", "messages": ["Failed to open file fifo.dms: Not a regular file"], "report": 1, "result": "unreadable"})",
      R"({"file": "missing.dms", "format": "dms", "messages": ["Sorry, no such file `missing.dms'."], "report": 1, "result": "unreadable"})",
      R"({"file": "x.rar", "format": null, "messages": [], "report": 1, "result": "unsupported"})",
  };
  EXPECT_EQ(r.lines, want);
  EXPECT_EQ(r.status, 1);
  // The messages went to standard error as well; file_id.diz was never
  // written.
  EXPECT_NE(r.err.find("  Corrupt DMS file, track(1) data CRC is invalid.\r\n"), std::string::npos);
  EXPECT_FALSE(dir.exists("file_id.diz"));
}

}  // namespace
