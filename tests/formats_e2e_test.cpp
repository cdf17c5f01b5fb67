// The formats that 7zz and bsdtar read, beside ZIP, end to end: archives
// that the real writers make in a scratch directory (7zz, arj, tar with
// gzip, zip), in every case of one table, and what a plain run shows, its
// exit status and the verdict of the whole-archive test (-t --json). Then
// the extractors beyond unzip as the test binaries run them, stand-ins or
// missing: the message that names the package to install, the bound on a
// name's time, and the private directory of links that unar and lsar read
// an archive through, which no run leaves behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "runtime/config.h"
#include "tests/e2e.h"
#include "tests/example_archive.h"
#include "tests/stand_ins.h"

using namespace testing_support;

namespace {

namespace fs = std::filesystem;

// The writers beside 7zz and zip, where Debian's packages put them.
constexpr char kArj[] = "/usr/bin/arj";
constexpr char kTar[] = "/usr/bin/tar";
constexpr char kZipNote[] = "/usr/bin/zipnote";
constexpr char kArc[] = "/usr/bin/arc";

// 64 KiB of noise, the same on every machine. No compressor shrinks it, so
// gzip stores most of it as it is, as the writers told to store do (7zz
// -mx0, arj -m0, zip -0), and a piece of it is found in every archive and
// damaged there.
std::string noise(std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(64 * 1024, '\0');
  for (char &c : bytes) c = static_cast<char>(generator() >> 24);
  return bytes;
}

const std::string &description() {
  static const std::string bytes = noise(1);
  return bytes;
}

// The member beside the description.
const std::string &game() {
  static const std::string bytes = noise(2);
  return bytes;
}

// The byte of a member that is damaged: three quarters into it, where gzip
// has stored it as it is (the first 32 KiB share a coded block with the tar
// header before them).
constexpr std::size_t kDamagedAt = 48 * 1024;

std::string damaged(std::string bytes) {
  bytes[kDamagedAt] = static_cast<char>(bytes[kDamagedAt] ^ 0x55);
  return bytes;
}

// Damages archive where it holds the byte kDamagedAt of member, found by
// the 16 bytes around it.
void damage_member(std::string &archive, const std::string &member) {
  const std::string around = member.substr(kDamagedAt - 8, 16);
  const std::size_t at = archive.find(around);
  ASSERT_NE(at, std::string::npos) << "the member is not stored as it is";
  ASSERT_EQ(archive.find(around, at + 1), std::string::npos);
  archive[at + 8] = static_cast<char>(archive[at + 8] ^ 0x55);
}

enum class Writer { k7z, kArj, kTarGz, kZip };
constexpr Writer kWriters[] = {Writer::k7z, Writer::kArj, Writer::kTarGz, Writer::kZip};

const char *suffix_of(Writer writer) {
  switch (writer) {
    case Writer::k7z:
      return ".7z";
    case Writer::kArj:
      return ".arj";
    case Writer::kTarGz:
      return ".tgz";
    case Writer::kZip:
      return ".zip";
  }
  return "";
}

enum class Case {
  kAtRoot,
  kOtherCase,       // File_Id.Diz
  kInSubdirectory,  // SUB/FILE_ID.DIZ
  kNone,
  kDescriptionDamaged,
  kOtherDamaged,
  kEncrypted,  // with the password "pw"
  kTruncated,  // cut in half
  kEmpty,      // no bytes at all
  // FILE_ID.DIZ a symbolic link to /etc/passwd: alone, beside a plain
  // file_id.diz, and beside a plain file of its very name (renamed in the
  // archive).
  kLink,
  kLinkBesidePlain,
  kLinkOfTheSameName,
  // FILE_ID.DIZ a hard link to the member etc/passwd: alone, and beside a
  // plain file_id.diz.
  kHardLink,
  kHardLinkBesidePlain,
  // The archive of a folder made by naming it ".": ./FILE_ID.DIZ.
  kMadeOfItsFolder,
};

const char *name_of(Case c) {
  constexpr const char *kNames[] = {
      "at the root", "in another case", "in a subdirectory only", "none", "the description damaged",
      "another member damaged", "encrypted", "truncated", "empty", "a link", "a link beside a plain file",
      "a link of the plain file's name", "a hard link", "a hard link beside a plain file", "made of its folder",
  };
  return kNames[static_cast<int>(c)];
}

// Lays out the members of case c in folder, and returns their names in the
// order the writer is given them.
std::vector<std::string> lay_out(Case c, const std::string &folder) {
  const auto put = [&](const std::string &name, const std::string &bytes) {
    fs::create_directories(fs::path(folder + "/" + name).parent_path());
    write_file(folder + "/" + name, bytes);
  };
  put("GAME.BIN", game());
  switch (c) {
    case Case::kOtherCase:
      put("File_Id.Diz", description());
      return {"File_Id.Diz", "GAME.BIN"};
    case Case::kInSubdirectory:
      put("SUB/FILE_ID.DIZ", description());
      return {"SUB/FILE_ID.DIZ", "GAME.BIN"};
    case Case::kNone:
      return {"GAME.BIN"};
    case Case::kLink:
      fs::create_symlink("/etc/passwd", folder + "/FILE_ID.DIZ");
      return {"FILE_ID.DIZ", "GAME.BIN"};
    case Case::kLinkBesidePlain:
      fs::create_symlink("/etc/passwd", folder + "/FILE_ID.DIZ");
      put("file_id.diz", description());
      return {"FILE_ID.DIZ", "file_id.diz"};
    case Case::kLinkOfTheSameName:
      fs::create_symlink("/etc/passwd", folder + "/FILE_ID.DIZ");
      put("PLAIN.DIZ", description());
      return {"FILE_ID.DIZ", "PLAIN.DIZ"};
    case Case::kHardLink:
    case Case::kHardLinkBesidePlain:
      put("etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
      fs::create_hard_link(folder + "/etc/passwd", folder + "/FILE_ID.DIZ");
      if (c == Case::kHardLink) return {"etc/passwd", "FILE_ID.DIZ"};
      put("file_id.diz", description());
      return {"etc/passwd", "FILE_ID.DIZ", "file_id.diz"};
    case Case::kMadeOfItsFolder:
      put("FILE_ID.DIZ", description());
      return {"."};
    default:
      put("FILE_ID.DIZ", description());
      return {"FILE_ID.DIZ", "GAME.BIN"};
  }
}

// Runs a writer in folder; fails the test unless it succeeds.
void write_with(const std::string &program, const std::vector<std::string> &args, const std::string &folder,
                const std::string &input = {}) {
  const RunResult r = testing_support::run(program, args, {.cwd = folder, .input = input});
  ASSERT_EQ(r.status, 0) << program << ": " << r.out << r.err;
}

// The archive of case c that writer makes, every member stored as it is
// (but for tar's gzip), and the case's damage done to it.
std::string make_archive(Writer writer, Case c) {
  const ScratchDir work;
  const std::string folder = work / "files", archive = work / (std::string("made") + suffix_of(writer));
  fs::create_directory(folder);
  std::vector<std::string> names = lay_out(c, folder);
  const bool encrypted = c == Case::kEncrypted;
  std::vector<std::string> args;
  switch (writer) {
    case Writer::k7z:
      args = {"7zz", "a", "-mx0", "-snl", "-bso0", "-bsp0"};
      if (encrypted) args.emplace_back("-ppw");
      args.insert(args.end(), {archive, "--"});
      args.insert(args.end(), names.begin(), names.end());
      write_with(DIZSCAN_7ZZ, args, folder);
      if (c == Case::kLinkOfTheSameName)
        write_with(DIZSCAN_7ZZ, {"7zz", "rn", "-bso0", archive, "PLAIN.DIZ", "FILE_ID.DIZ"}, folder);
      break;
    case Writer::kArj:
      args = {"arj", "a", "-m0"};
      if (encrypted) args.emplace_back("-gpw");
      args.push_back(archive);
      args.insert(args.end(), names.begin(), names.end());
      write_with(kArj, args, folder);
      break;
    case Writer::kTarGz:
      args = {"tar", "czf", archive};
      if (c == Case::kLinkOfTheSameName) args.emplace_back("--transform=s/^PLAIN\\.DIZ$/FILE_ID.DIZ/");
      args.insert(args.end(), names.begin(), names.end());
      write_with(kTar, args, folder);
      break;
    case Writer::kZip: {
      args = {"zip", "-q", "-0", "-y"};
      if (encrypted) args.insert(args.end(), {"-P", "pw"});
      args.push_back(archive);
      args.insert(args.end(), names.begin(), names.end());
      write_with(kZipProgram, args, folder);
      if (c != Case::kLinkOfTheSameName) break;
      // zipnote names each member on a line "@ NAME"; a line "@=NEW" after
      // it renames the member.
      std::string notes = testing_support::run(kZipNote, {"zipnote", archive}).out;
      const std::size_t at = notes.find("@ PLAIN.DIZ\n");
      EXPECT_NE(at, std::string::npos) << notes;
      if (at != std::string::npos) notes.insert(at + 12, "@=FILE_ID.DIZ\n");
      write_with(kZipNote, {"zipnote", "-w", archive}, folder, notes);
      break;
    }
  }
  std::string bytes = read_file(archive);
  switch (c) {
    case Case::kDescriptionDamaged:
      damage_member(bytes, description());
      break;
    case Case::kOtherDamaged:
      damage_member(bytes, game());
      break;
    case Case::kTruncated:
      bytes.resize(bytes.size() / 2);
      break;
    case Case::kEmpty:
      bytes.clear();
      break;
    default:
      break;
  }
  return bytes;
}

// What a plain run shows on standard output.
enum class Shown { kNothing, kDescription, kDamaged };

struct Verdict {
  Shown shown;
  int status;          // of the plain run
  const char *result;  // of -t --json; null: the case is not made in this format
};

constexpr Verdict kOk{Shown::kDescription, 0, "ok"};
constexpr Verdict kNone{Shown::kNothing, 0, "no-description"};
// No archive that can be read.
constexpr Verdict kBroken{Shown::kNothing, 1, "damaged"};
// The description shown, then found damaged.
constexpr Verdict kBadDiz{Shown::kDamaged, 1, "damaged"};
// The description fine, and the test finding another member damaged.
constexpr Verdict kBadOther{Shown::kDescription, 0, "damaged"};
constexpr Verdict kLocked{Shown::kNothing, 1, "untestable"};
constexpr Verdict kNotMade{Shown::kNothing, 0, nullptr};

// bsdtar (libarchive 3.6) never checks the CRC-32 at the end of a gzip
// stream, which dizscan's test has gzip check. 7zz would decrypt a stored
// member with the password that dizscan gives every run to keep it from
// asking, so an encrypted description is never asked for. An empty file
// is no archive, whatever compressor its name gives. A plain member of a
// link's exact name is not shown: asked for by name, unzip and 7zz give
// both members, bsdtar -q the first.
struct Row {
  Case c;
  Verdict in[4];  // by writer: 7z, ARJ, tar.gz, ZIP
};

// tar keeps no checksum of a member's data: the plain run of a .tgz reads
// up to its description and no further (bsdtar -q), so a damaged one is
// shown with status 0, and what gzip's CRC-32 at the stream's end says of
// it is the test's to tell. arj stores the file that a link leads to, and
// 7z stores a hard link as one more file of the same bytes: the link cases
// are made in the formats that keep such links.
constexpr Verdict kBadDizInTar{Shown::kDamaged, 0, "damaged"};
const Row kRows[] = {
    //                            7z                           ARJ        tar.gz                          ZIP
    {Case::kAtRoot,              {kOk,                         kOk,       kOk,                            kOk}},
    {Case::kOtherCase,           {kOk,                         kOk,       kOk,                            kOk}},
    {Case::kInSubdirectory,      {kNone,                       kNone,     kNone,                          kNone}},
    {Case::kNone,                {kNone,                       kNone,     kNone,                          kNone}},
    {Case::kDescriptionDamaged,  {kBadDiz,                     kBadDiz,   kBadDizInTar, kBadDiz}},
    {Case::kOtherDamaged,        {kBadOther,                   kBadOther, kBadOther,    kBadOther}},
    {Case::kEncrypted,           {kLocked,  kLocked,   kNotMade,                       kLocked}},
    {Case::kTruncated,           {kBroken,                     kBroken,   kBroken,                        kBroken}},
    {Case::kEmpty,               {kBroken,                     kBroken,   kBroken,     kBroken}},
    {Case::kLink,                {kNone,                       kNotMade,  kNone,                          kNone}},
    {Case::kLinkBesidePlain,     {kOk,                         kNotMade,  kOk,                            kOk}},
    {Case::kLinkOfTheSameName,   {kNone,                       kNotMade,  kNone,                          kNone}},
    {Case::kHardLink,            {kNotMade,                    kNotMade,  kNone,                          kNotMade}},
    {Case::kHardLinkBesidePlain, {kNotMade,                    kNotMade,  kOk,                            kNotMade}},
    {Case::kMadeOfItsFolder,     {kNotMade,                    kNotMade,  kOk,         kNotMade}},
};

class FormatsEndToEnd : public EndToEnd {
 protected:
  void SetUp() override {
    for (const char *program : {DIZSCAN_7ZZ, DIZSCAN_BSDTAR, DIZSCAN_UNZIP, kArj, kTar, kZipProgram, kZipNote})
      if (!is_executable(program))
        GTEST_SKIP() << program << " is not installed; tests/run_all.sh installs 7zip, libarchive-tools, arj, zip "
                                   "and unzip";
  }

  // Makes the archive of each verdict of the table, and checks what dizscan
  // makes of it.
  void check_rows() {
    for (const Row &row : kRows) {
      for (const Writer writer : kWriters) {
        const Verdict &want = row.in[static_cast<int>(writer)];
        if (want.result == nullptr) continue;
        const std::string name = std::string("x") + suffix_of(writer);
        SCOPED_TRACE(name + ", " + name_of(row.c));
        dir.write(name, make_archive(writer, row.c));
        if (HasFatalFailure()) return;
        const std::string shown = want.shown == Shown::kNothing       ? std::string()
                                  : want.shown == Shown::kDescription ? description()
                                                                      : damaged(description());
        const RunResult plain = run({name});
        EXPECT_TRUE(plain.out == shown) << plain.out.size() << " bytes shown, not " << shown.size();
        EXPECT_EQ(plain.status, want.status) << plain.err;
        const RunResult json = run({"-t", "--json", name});
        EXPECT_NE(json.out.find(std::string(R"("result":")") + want.result + '"'), std::string::npos)
            << json.out.substr(0, 300);
        EXPECT_EQ(json.out.find(R"("description":)") != std::string::npos, !shown.empty())
            << json.out.substr(0, 300);
        EXPECT_FALSE(dir.exists("file_id.diz"));
      }
    }
  }
};

TEST_F(FormatsEndToEnd, EveryCaseOfEveryFormat) { check_rows(); }

// unar and lsar read an archive through a link in a private directory of
// $TMPDIR, which goes with the run: a run that finds a description, one
// that finds no archive, and their whole-archive tests leave TMPDIR empty.
TEST_F(FormatsEndToEnd, ReadsThroughUnarLeaveNoPrivateDirectory) {
  for (const char *program : {DIZSCAN_UNAR, DIZSCAN_LSAR, kArc})
    if (!is_executable(program)) GTEST_SKIP() << program << " is not installed; tests/run_all.sh installs unar and arc";
  const ScratchDir files, tmp;
  const std::string desc = "  ARC DESC\r\n";
  files.write("FILE_ID.DIZ", desc);
  files.write("GAME.BIN", "game\n");
  write_with(kArc, {"arc", "a", "made.arc", "FILE_ID.DIZ", "GAME.BIN"}, files.path());
  dir.write("x.arc", files.read("made.arc"));
  dir.write("x.rar", "no RAR archive\n");
  const struct {
    const char *name;
    std::string shown;
    int status;
    const char *result;
  } rows[] = {
      {"x.arc", desc, 0, "ok"},
      {"x.rar", "", 1, "damaged"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const RunOptions options{.env = {"TMPDIR=" + tmp.path()}};
    const RunResult plain = run({row.name}, options);
    EXPECT_EQ(plain.out, row.shown);
    EXPECT_EQ(plain.status, row.status) << plain.err;
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
    const RunResult json = run({"-t", "--json", row.name}, options);
    EXPECT_NE(json.out.find(std::string(R"("result":")") + row.result + '"'), std::string::npos) << json.out;
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
  }
}

// The tests that put programs at the test binaries' paths of 7zz, unar,
// lsar and bsdtar; the build runs them one at a time, with those of
// StandIns.
class FormatStandIns : public EndToEnd {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }

  static std::string path_of(const std::string &program) { return TEST_EXTRACTORS_DIR "/" + program; }

  // Puts script at program's path, ready to run.
  static void put(const std::string &program, const std::string &script) {
    write_file(path_of(program), script);
    ASSERT_EQ(chmod(path_of(program).c_str(), 0755), 0);
  }

  const StandInFolder folder_;

 private:
  static void clear() {
    for (const char *program : {"7zz", "unar", "lsar", "bsdtar"}) fs::remove_all(path_of(program));
  }
};

// A stand-in that writes its process group into the file "group" in the
// working directory it shares with dizscan, then sleeps for an hour.
const std::string kSleeping =
    "#!/bin/sh\nread -r _ _ _ _ group _ < /proc/$$/stat\necho \"$group\" > group.new && mv group.new group\n"
    "sleep 3600\n";

// An extractor that is missing is named, with the package that brings it,
// before anything is started: the others, there, leave a mark when run.
// The run goes on with the next name.
TEST_F(FormatStandIns, AMissingExtractorIsNamedWithItsPackage) {
  dir.write("good.dms", example_archive());
  const struct {
    const char *name;
    const char *missing;
    const char *package;
    const char *kind;
  } rows[] = {
      {"a.7z", "7zz", "7zip", "a 7z archive"},
      {"a.arj", "7zz", "7zip", "an ARJ archive"},
      {"a.rar", "lsar", "unar", "a RAR archive"},
      {"a.rar", "unar", "unar", "a RAR archive"},
      {"a.tgz", "bsdtar", "libarchive-tools", "a tar archive"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.name) + " without " + row.missing);
    for (const char *program : {"7zz", "unar", "lsar", "bsdtar"}) {
      if (std::string(program) == row.missing)
        fs::remove(path_of(program));
      else
        put(program, "#!/bin/sh\necho \"$0\" >> started\n");
    }
    dir.write(row.name, "no archive\n");
    const RunResult r = testing_support::run(TEST_EXTRACTORS_BINARY, {"dizscan", row.name, "good.dms"},
                                             {.cwd = dir.path()});
    EXPECT_EQ(r.out, example_description());
    EXPECT_EQ(r.err, "Cannot run " + path_of(row.missing) + ": No such file or directory\n" + row.name + ": " +
                         row.missing + ", from the Debian package " + row.package + ", is needed to read " + row.kind +
                         ".\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(dir.exists("started")) << dir.read("started");
  }
}

// The bound on a name's time (2 s in the test build) stops each family's
// extractor that does not end, with its whole group: the listing of the
// description, or a whole-archive test.
TEST_F(FormatStandIns, AnExtractorThatDoesNotEndIsStoppedWithItsGroup) {
  const std::string stopped = ": reading the description was stopped after 2 s.\n";
  const struct {
    const char *name;
    std::vector<const char *> programs;
    std::vector<std::string> args;
    std::string err;
    const char *result;  // under --json
  } rows[] = {
      {"x.7z", {"7zz"}, {}, "x.7z" + stopped, nullptr},
      {"x.rar", {"lsar", "unar"}, {"-t", "--json"}, "x.rar" + stopped, "untestable"},
      {"x.tgz", {"bsdtar"}, {}, "x.tgz" + stopped, nullptr},
      {"x.tgz", {"bsdtar"}, {"-t", "--json"},
       "x.tgz: the test was stopped after 2 s (decoding takes far longer than the archive's size explains).\n",
       "untestable"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.name) + (row.result != nullptr ? " under -t --json" : ""));
    for (const char *program : row.programs) put(program, kSleeping);
    dir.write(row.name, "no archive\n");
    fs::remove(dir / "group");
    std::vector<std::string> args{"dizscan"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.push_back(row.name);
    const Subreaper subreaper;
    const auto before = std::chrono::steady_clock::now();
    const RunResult r = testing_support::run(TEST_BOUNDS_BINARY, args, {.cwd = dir.path()});
    // Far below the hour the stand-in sleeps; no test of speed.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, 1);
    if (row.result != nullptr)
      EXPECT_NE(r.out.find(std::string(R"("result":")") + row.result + '"'), std::string::npos) << r.out;
    else
      EXPECT_EQ(r.out, "");
    ASSERT_TRUE(dir.exists("group"));
    const pid_t group = static_cast<pid_t>(std::stol(dir.read("group")));
    ASSERT_GT(group, 1);
    Subreaper::expect_group_gone(group);
  }
}

// Waits until the file at path is there; false when a minute passes first.
bool appears(const std::string &path) {
  const Deadline deadline = a_minute_from_now();
  while (!file_exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

// A signal that ends the run while lsar reads a RAR archive through its
// private directory of links takes the directory with it, and the
// extractor's group.
TEST_F(FormatStandIns, ASignalDuringARarReadLeavesNoPrivateDirectory) {
  put("lsar", "#!/bin/sh\nprintf '%s\\n' \"$@\" > args\n" + kSleeping.substr(kSleeping.find('\n') + 1));
  put("unar", "#!/bin/sh\nexit 0\n");
  const ScratchDir tmp;
  dir.write("a.rar", "no RAR archive\n");
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    fs::remove(dir / "group");
    fs::remove(dir / "args");
    const Subreaper subreaper;
    Child child = testing_support::start(TEST_EXTRACTORS_BINARY, {"dizscan", "a.rar"},
                                         {.cwd = dir.path(), .env = {"TMPDIR=" + tmp.path()}});
    ASSERT_TRUE(appears(dir / "group")) << "lsar did not start within a minute";
    // While lsar runs, the archive is a link to descriptor 3 in a private
    // directory of TMPDIR, and lsar is given that link.
    const std::vector<std::string> made = tmp.entries();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].rfind("dizscan-", 0), 0u) << made[0];
    const std::string link = tmp / made[0] + "/a.rar";
    EXPECT_EQ(fs::read_symlink(link).string(), "/proc/self/fd/3");
    EXPECT_NE(dir.read("args").find("\n" + link + "\n"), std::string::npos) << dir.read("args");
    const pid_t group = static_cast<pid_t>(std::stol(dir.read("group")));
    child.send(sig);
    const RunResult r = child.finish();
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
    ASSERT_GT(group, 1);
    Subreaper::expect_group_gone(group);
  }
}

}  // namespace
