// LHA and LZH archives, read by dizscan itself through liblhasa: one table of
// archives, real ones from the shared corpus and ones from the tests'
// writer, each with the exact standard output, standard error and exit
// status of the binary; then the suffixes, the settings, a failed write to
// standard output, the run going on after a damaged archive, and packed
// members of every method judged as liblhasa's own reader judges them.
#include <gtest/gtest.h>
#include <lhasa.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "runtime/config.h"
#include "runtime/settings.h"
#include "tests/e2e.h"
#include "tests/example_archive.h"
#include "tests/fault.h"

using namespace testing_support;

namespace {

// The descriptions of the corpus archives, byte for byte. m!page01.lha
// stores its member as fILE_iD.dIZ; man_wn03.lha has a second
// WiLDNeW/file_id.diz, which is not shown; lsd-fld.lha has its description
// in a level-1 header, after level-0 ones.
const std::string kMPage01 =
    "     _  _    ___ ________   ___    ___\n"
    "    / \\/ \\  /   \\__  __\\_> /   \\  /   \\\n"
    "   /  \\/ \\\\/  | \\\\/ .\\/ .\\/  | \\\\/  | \\\\\n"
    "::/   ||  \\\\  |  \\\\  \\\\  \\\\  |  \\\\  |  \\\\::\n"
    "::\\ __||___/______/___/___/______/__|__ /::\n"
    "===\\|=========P=R=E=S=E=N=T=S======[B]|/===\n"
    "=  /X2.x /X3.x pAGER 0.1 bY jOE cOOL/m!   =\n"
    "===========================================\n";
const std::string kOffline =
    "offline tool v1.00 deletes files that\n"
    "are older than xx days from dir...\n";
const std::string kManWn03 =
    "    _  ____        __  _ _  __  __  _  __\n"
    "   / \\/  / \\  /\\  / / / / \\/ _\\/ _\\/ \\/  \\\n"
    "  /     / _ \\/  \\/ /\\/ / // / / / / // /\\/\n"
    " / /\\_/\\_/ \\/_/\\__/\\__/_/ \\ \\ \\ \\/_/ \\ \\\n"
    " \\/        -= presents =- /_/ /_/    /_/\n"
    "+*+.+*+ WiLDNew v0.2  MuLTiLaNGuaGe +*+.+*+\n"
    ":           New User questionaire d\xF8\xF8r\n";
const std::string kRs20 = "SEARCH FOR A MESSAGE! CODE BY: JOSEPH HODGE!\n";
const std::string kLsdFld = "File listing dload *AmiX*                   \n";

const std::string kDesc = "  An LHA upload\r\n  two lines\r\n";

// One row: an archive, from the corpus (file) or written here (bytes), and
// what a run on it must print and end with. The archive written here is
// x.lha in the run's directory; messages name it so.
struct Row {
  const char *id;
  const char *file = nullptr;
  std::string bytes;
  std::string out;
  std::string err;
  int status = 0;
  Fault fault = {};                   // a call of the run made to fail, when one is named
  const char *json_result = nullptr;  // when set, a run with --json gives this result and the same messages
};

// Rows print as their id, in failure reports and in the names ctest shows.
void PrintTo(const Row &row, std::ostream *out) { *out << row.id; }

std::string flip_bit(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
  return bytes;
}

std::string not_readable(std::size_t offset) {
  return "x.lha is not a readable LHA archive (no readable header at offset " + std::to_string(offset) + ")\n";
}

std::vector<Row> rows() {
  const LhaMember readme{"README", "read me\r\n"};
  const LhaMember desc{"FILE_ID.DIZ", kDesc};
  const std::string readme_bytes = lha_member(readme);

  // A header whose 8-bit sum is off, before the description.
  std::string bad_sum = lha_member({"NOTES", "n"});
  bad_sum[1] = static_cast<char>(bad_sum[1] + 1);

  const std::vector<LhaMember> plain{readme, desc};
  const std::size_t desc_at = lha_data_offsets(plain)[1];

  const std::string long_desc(3000, 'L');
  const std::vector<LhaMember> long_members{readme, {"FILE_ID.DIZ", long_desc}};
  const std::size_t long_at = lha_data_offsets(long_members)[1];

  const LhaMember mac{.name = "FILE_ID.DIZ", .data = kDesc, .level = 2, .os = 'm'};
  const std::size_t mac_at = lha_data_offsets({mac})[0];

  std::string noise(1000, '\0');
  std::mt19937 rng(11);
  for (auto &c : noise) c = static_cast<char>(rng());

  return {
      {.id = "corpus_m_page01", .file = "m!page01.lha", .out = kMPage01},
      {.id = "corpus_offline", .file = "offline.lzh", .out = kOffline},
      {.id = "corpus_man_wn03", .file = "man_wn03.lha", .out = kManWn03},
      {.id = "corpus_rs20", .file = "rs20.lzh", .out = kRs20},
      {.id = "corpus_lsd_fld", .file = "lsd-fld.lha", .out = kLsdFld},

      // Which member is shown.
      {.id = "level2_unix", .bytes = lha_archive({{.name = "FILE_ID.DIZ", .data = kDesc, .level = 2, .os = 'U'}}),
       .out = kDesc},
      {.id = "level0_in_a_directory_then_mixed_case",
       .bytes = lha_archive({{"DIR\\FILE_ID.DIZ", "in DIR\r\n"}, {"File_id.diz", kDesc}}), .out = kDesc},
      {.id = "level0_twins_first_only", .bytes = lha_archive({desc, {"file_id.diz", "the second\r\n"}}),
       .out = kDesc},
      {.id = "level2_amiga_twins_first_only",
       .bytes = lha_archive({{.name = "fILE_iD.dIZ", .data = kDesc, .level = 2, .os = 'A'},
                             {.name = "File_id.diz", .data = "the second\r\n", .level = 2, .os = 'A'}}),
       .out = kDesc},
      {.id = "amiga_level1_protection_bits",
       .bytes = lha_archive({{.name = "FILE_ID.DIZ", .data = kDesc, .level = 1, .os = 'A', .attribute = 0x02}}),
       .out = kDesc},
      {.id = "latin1_name_before_it", .bytes = lha_archive({{"R\xE9sum\xE9.txt", "r\xE9sum\xE9\r\n"}, desc}),
       .out = kDesc},
      {.id = "lead_in_before_the_archive", .bytes = std::string(2000, 'S') + lha_archive(plain), .out = kDesc},
      {.id = "empty_description", .bytes = lha_archive({readme, {"FILE_ID.DIZ", ""}})},
      // Not at the root, not a file: nothing to show, and no failure.
      {.id = "only_in_directories",
       .bytes = lha_archive({{"DIR/FILE_ID.DIZ", kDesc},
                             {.name = "", .data = "", .level = 2, .dir = "FILE_ID.DIZ\xFF", .method = "-lhd-"},
                             {.name = "FILE_ID.DIZ", .data = kDesc, .level = 2, .dir = "FILE_ID.DIZ\xFF"},
                             {.name = "FILE_ID.DIZ", .data = kDesc, .level = 1, .dir = "A\xFF" "B\xFF"}})},
      {.id = "directory_entry_then_the_file",
       .bytes = lha_archive({{.name = "", .data = "", .level = 2, .dir = "FILE_ID.DIZ\xFF", .method = "-lhd-"}, desc}),
       .out = kDesc},
      {.id = "no_description", .bytes = lha_archive({readme})},
      {.id = "no_description_nor_end_byte", .bytes = readme_bytes},
      // What follows the description is not read.
      {.id = "garbage_after_the_description", .bytes = lha_member(desc) + "garbage", .out = kDesc},

      // Damage.
      {.id = "bad_header_before_it", .bytes = readme_bytes + bad_sum + lha_archive({desc}),
       .err = not_readable(readme_bytes.size()), .status = 1},
      {.id = "garbage_after_the_members", .bytes = readme_bytes + "garbage",
       .err = not_readable(readme_bytes.size()), .status = 1},
      {.id = "bit_flipped_in_it", .bytes = flip_bit(lha_archive(plain), desc_at + 5),
       .out = flip_bit(kDesc, 5),
       .err = "Damaged FILE_ID.DIZ in x.lha: " + std::to_string(kDesc.size()) + " of " +
              std::to_string(kDesc.size()) + " bytes, CRC error\n",
       .status = 1},
      // Stored data comes out in whole blocks of 1024 bytes.
      {.id = "cut_inside_it", .bytes = lha_archive(long_members).substr(0, long_at + 2500),
       .out = long_desc.substr(0, 2048), .err = "Damaged FILE_ID.DIZ in x.lha: 2048 of 3000 bytes, CRC error\n",
       .status = 1},
      {.id = "wrong_crc_in_its_header", .bytes = lha_archive({readme, {.name = "FILE_ID.DIZ", .data = kDesc, .crc = 0}}),
       .out = kDesc,
       .err = "Damaged FILE_ID.DIZ in x.lha: " + std::to_string(kDesc.size()) + " of " +
              std::to_string(kDesc.size()) + " bytes, CRC error\n",
       .status = 1},
      {.id = "cut_before_it", .bytes = lha_archive(plain).substr(0, desc_at - 3), .err = not_readable(readme_bytes.size()), .status = 1},
      {.id = "random_bytes", .bytes = noise, .err = not_readable(0), .status = 1},
      {.id = "empty_file", .err = not_readable(0), .status = 1},
      {.id = "lone_end_byte", .bytes = std::string(1, '\0'), .err = not_readable(0), .status = 1},
      {.id = "unknown_method", .bytes = lha_archive({{.name = "FILE_ID.DIZ", .data = kDesc, .method = "-lhz-"}}),
       .err = "Cannot decode FILE_ID.DIZ in x.lha: unknown method -lhz-\n", .status = 1},

      // An OS id 'm' member is judged by liblhasa's own check.
      {.id = "mac_member", .bytes = lha_archive({mac}), .out = kDesc},
      {.id = "mac_member_bit_flipped", .bytes = flip_bit(lha_archive({mac}), mac_at + 5), .out = flip_bit(kDesc, 5),
       .err = "Damaged FILE_ID.DIZ in x.lha: CRC error\n", .status = 1},

      // A read of the archive that fails is no damage, and says why; one
      // that is interrupted is made again.
      {.id = "read_fails", .bytes = lha_archive(plain), .err = "Failed to read x.lha: Input/output error\n",
       .status = 1, .fault = {.call = "pread", .name = "x.lha"}, .json_result = "unreadable"},
      {.id = "read_fails_stale", .bytes = lha_archive(plain), .err = "Failed to read x.lha: Stale file handle\n",
       .status = 1, .fault = {.call = "pread", .error = "ESTALE", .name = "x.lha"}},
      {.id = "read_interrupted", .bytes = lha_archive(plain), .out = kDesc,
       .fault = {.call = "pread", .error = "EINTR", .name = "x.lha"}},
  };
}

class LhaRead : public EndToEnd, public testing::WithParamInterface<Row> {};
class Lha : public EndToEnd {};

TEST_P(LhaRead, ShowsWhatTheArchiveHolds) {
  const Row &row = GetParam();
  std::string path = "x.lha";
  if (row.file != nullptr) {
    const std::string corpus = corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "the shared corpus is not beside the project";
    path = corpus + "/diz/" + row.file;
  } else {
    dir.write(path, row.bytes);
  }
  RunOptions options;
  if (!row.fault.call.empty()) options.env = fault_env(row.fault);
  const RunResult r = run({path}, options);
  EXPECT_TRUE(r.out == row.out) << hex(r.out);
  EXPECT_EQ(r.err, row.err);
  EXPECT_EQ(r.status, row.status);
  if (row.json_result != nullptr) {
    const RunResult json = run({"--json", path}, options);
    EXPECT_NE(json.out.find(std::string(R"("result":")") + row.json_result + '"'), std::string::npos) << json.out;
    EXPECT_EQ(json.err, row.err);
    EXPECT_EQ(json.status, row.status);
  }
}

INSTANTIATE_TEST_SUITE_P(Lha, LhaRead, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row> &info) { return std::string(info.param.id); });

TEST_F(Lha, SuffixesInAnyCaseAndWhateverTheSettings) {
  const std::string archive = lha_archive({{"README", "r"}, {"FILE_ID.DIZ", kDesc}});
  for (const char *name : {"x.lha", "x.lzh", "Y.LZH", "Z.LhA", ".lha"}) {
    SCOPED_TRACE(name);
    dir.write(name, archive);
    for (const char *option : {"-s", "-t", "-a", "-r"}) {
      SCOPED_TRACE(option);
      const RunResult r = run({option, name});
      EXPECT_EQ(r.out, kDesc);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
  }
  // Damage is reported on standard error, with -s or without.
  dir.write("bad.lzh", "not an archive");
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{{"bad.lzh"}, {"-s", "bad.lzh"}}) {
    const RunResult r = run(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "bad.lzh is not a readable LHA archive (no readable header at offset 0)\n");
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(Lha, DamageFailsTheRunAndTheNextNameIsHandled) {
  dir.write("bad.lha", lha_archive({{.name = "FILE_ID.DIZ", .data = kDesc, .crc = 1}}));
  dir.write("good.lha", lha_archive({{"FILE_ID.DIZ", "good\r\n"}}));
  dir.write("good.dms", example_archive());
  const RunResult r = run({"bad.lha", "good.lha", "good.dms"});
  EXPECT_EQ(r.out, kDesc + "good\r\n" + example_description());
  EXPECT_EQ(r.err, "Damaged FILE_ID.DIZ in bad.lha: " + std::to_string(kDesc.size()) + " of " +
                       std::to_string(kDesc.size()) + " bytes, CRC error\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(Lha, FailedWriteToStandardOutputIsReportedOnce) {
  // Several chunks of decoded data, so writes go on failing after the first.
  std::string desc(300000, '\0');
  for (std::size_t i = 0; i < desc.size(); ++i) desc[i] = static_cast<char>(i * 7);
  dir.write("big.lha", lha_archive({{"FILE_ID.DIZ", desc}}));
  const RunResult r = run({"big.lha"}, {.stdout_path = dir / "out", .fsize_limit = 100});
  EXPECT_EQ(r.err, "Failed to write to standard output: File too large\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(dir.read("out") == desc.substr(0, 100));
}

// What liblhasa's own reader makes of the member named member (in any
// case) of archive, read from memory: the bytes it hands out and whether
// their length and CRC are the header's, or, with check set, the verdict
// of lha_reader_check alone.
struct ReaderView {
  std::string bytes;
  bool intact = false;
};

ReaderView reader_view(const std::string &archive, const char *member, bool check) {
  struct Memory {
    const std::string &bytes;
    std::size_t at = 0;
  } memory{archive};
  const LHAInputStreamType type = {
      [](void *handle, void *buf, std::size_t count) {
        auto &m = *static_cast<Memory *>(handle);
        const std::size_t n = std::min(count, m.bytes.size() - m.at);
        std::memcpy(buf, m.bytes.data() + m.at, n);
        m.at += n;
        return static_cast<int>(n);
      },
      [](void *handle, std::size_t count) {
        auto &m = *static_cast<Memory *>(handle);
        m.at += std::min(count, m.bytes.size() - m.at);
        return 1;
      },
      nullptr};
  LHAInputStream *stream = lha_input_stream_new(&type, &memory);
  LHAReader *reader = lha_reader_new(stream);
  ReaderView view;
  while (LHAFileHeader *header = lha_reader_next_file(reader)) {
    if (strcasecmp(header->filename, member) != 0) continue;
    if (check) {
      view.intact = lha_reader_check(reader, nullptr, nullptr) != 0;
      break;
    }
    std::string piece(64 * 1024, '\0');
    while (const std::size_t got = lha_reader_read(reader, piece.data(), piece.size())) view.bytes.append(piece, 0, got);
    view.intact = view.bytes.size() == header->length && reference_crc(view.bytes) == header->crc;
    break;
  }
  lha_reader_free(reader);
  lha_input_stream_free(stream);
  return view;
}

// A member packed with each method, intact or damaged (its header's CRC
// wrong, a bit of its packed data flipped, the archive cut inside that
// data), as another member (a plain one, or of OS id 'm') or as the
// description: dizscan shows and judges it as liblhasa's reader does,
// shown or tested whole, and a test goes on to the description behind it.
TEST_F(Lha, PackedMembersAreJudgedAsLiblhasaJudgesThem) {
  std::string data;
  for (std::size_t i = 0; data.size() < 40000; ++i)
    data += "line " + std::to_string(i * 7919 % 1000) + (i % 3 ? " of the upload\r\n" : " packed\r\n");
  const std::string desc_text = "An LHA desc\r\n";
  enum class Damage { kNone, kHeaderCrc, kFlippedBit, kCut };
  enum class Target { kPlain, kMac, kDescription };
  for (const char *method : {"-lh0-", "-lh4-", "-lh5-", "-lh6-", "-lh7-"}) {
    for (const Target target : {Target::kPlain, Target::kMac, Target::kDescription}) {
      for (const Damage damage : {Damage::kNone, Damage::kHeaderCrc, Damage::kFlippedBit, Damage::kCut}) {
        SCOPED_TRACE(std::string(method) + " target " + std::to_string(static_cast<int>(target)) + " damage " +
                     std::to_string(static_cast<int>(damage)));
        const bool is_desc = target == Target::kDescription;
        LhaMember member = packed_member(is_desc ? "FILE_ID.DIZ" : "Data.bin", is_desc ? desc_text + data : data, method);
        if (target == Target::kMac) member.level = 2, member.os = 'm';
        if (damage == Damage::kHeaderCrc) member.crc = static_cast<std::uint16_t>(*member.crc ^ 1);
        const LhaMember desc = packed_member("FILE_ID.DIZ", desc_text, method);
        // The damaged member is the last one when the archive is cut inside it.
        std::vector<LhaMember> members{member};
        if (!is_desc) members.insert(damage == Damage::kCut ? members.begin() : members.end(), desc);
        std::string archive = lha_archive(members);
        const std::size_t at = lha_data_offsets(members)[damage == Damage::kCut && !is_desc ? 1 : 0];
        const std::size_t end = at + member.data.size();
        if (damage == Damage::kFlippedBit) archive[at + member.data.size() / 2] ^= 0x08;
        if (damage == Damage::kCut) archive.resize(at + member.data.size() / 2);
        dir.write("x.lha", archive);

        const ReaderView read = reader_view(archive, is_desc ? "FILE_ID.DIZ" : "Data.bin", false);
        const ReaderView view = target == Target::kMac ? reader_view(archive, "Data.bin", true) : read;
        EXPECT_EQ(view.intact, damage == Damage::kNone);
        std::string verdict;
        if (!view.intact)
          verdict = "Damaged " + std::string(is_desc ? "FILE_ID.DIZ" : "member Data.bin") + " in x.lha: " +
                    (target == Target::kMac ? std::string()
                                            : std::to_string(read.bytes.size()) + " of " +
                                                  std::to_string(member.original.value()) + " bytes, ") +
                    "CRC error\n";
        const std::string cut = damage == Damage::kCut ? not_readable(end) : "";

        const RunResult tested = run({"-t", "--json", "x.lha"});
        EXPECT_EQ(tested.err, verdict + cut);
        EXPECT_NE(tested.out.find(view.intact ? R"("result":"ok")" : R"("result":"damaged")"), std::string::npos)
            << tested.out;
        if (!is_desc) {
          EXPECT_NE(tested.out.find(R"("text":"An LHA desc\r\n")"), std::string::npos) << tested.out;
        }
        EXPECT_EQ(tested.status, view.intact ? 0 : 1);

        // Shown, the walk stops at the description; a cut after it is not read.
        const RunResult shown = run({"x.lha"});
        EXPECT_TRUE(shown.out == (is_desc ? read.bytes : desc_text)) << shown.out.size() << " bytes shown";
        EXPECT_EQ(shown.err, is_desc ? verdict : "");
        EXPECT_EQ(shown.status, is_desc && !view.intact ? 1 : 0);
      }
    }
  }
}

// No more of a description is shown than the bound, however long the member.
TEST_F(Lha, ADescriptionIsShownUpToTheBound) {
  for (const std::size_t size : {kDescLimit, kDescLimit + 1}) {
    SCOPED_TRACE(size);
    dir.write("a.lha", lha_archive({{.name = "FILE_ID.DIZ", .data = std::string(size, 'x')}}));
    const RunResult r = run({"a.lha"});
    EXPECT_TRUE(r.out == std::string(kDescLimit, 'x')) << r.out.size() << " bytes shown";
    const bool cut = size > kDescLimit;
    EXPECT_EQ(r.err, cut ? std::string("a.lha: the description is longer than ") + DIZSCAN_DESC_LIMIT_TEXT +
                               "; the rest was not shown.\n"
                         : "");
    EXPECT_EQ(r.status, cut ? 1 : 0);
  }
}

// A member that expands far beyond the archive is decoded by a whole test
// only up to the bound (1 MiB in the test build's dizscan), the verdict
// untestable and the description read before it reported; a run without -t
// never decodes it.
TEST_F(Lha, ABombIsStoppedAtTheBoundOfTheTest) {
  const LhaMember desc{.name = "FILE_ID.DIZ", .data = "desc\r\n"};
  const LhaMember bomb{.name = "BOMB", .data = lh5_bomb(256), .method = "-lh5-", .original = 0xFFFFFFFFu};
  dir.write("b.lha", lha_archive({desc, bomb, desc}));
  ASSERT_LT(dir.read("b.lha").size(), 4096u);
  const std::string stopped = "b.lha: the test was stopped after 1 MiB decoded (a member expands far beyond the "
                              "archive's size).\n";
  const RunResult tested = testing_support::run(TEST_BOUNDS_BINARY, {"dizscan", "-t", "--json", "b.lha"}, {.cwd = dir.path()});
  EXPECT_NE(tested.out.find(R"("result":"untestable")"), std::string::npos) << tested.out;
  EXPECT_NE(tested.out.find(R"("description":{"bytes":6,)"), std::string::npos) << tested.out;
  EXPECT_EQ(tested.err, stopped);
  EXPECT_EQ(tested.status, 1);
  const RunResult shown = testing_support::run(TEST_BOUNDS_BINARY, {"dizscan", "b.lha"}, {.cwd = dir.path()});
  EXPECT_EQ(shown.out, desc.data);
  EXPECT_EQ(shown.err, "");
  EXPECT_EQ(shown.status, 0);
  // With the bomb first, the description after it is never reached.
  dir.write("b.lha", lha_archive({bomb, desc}));
  const RunResult first = testing_support::run(TEST_BOUNDS_BINARY, {"dizscan", "-t", "--json", "b.lha"}, {.cwd = dir.path()});
  EXPECT_NE(first.out.find(R"("result":"untestable")"), std::string::npos) << first.out;
  EXPECT_EQ(first.out.find(R"("description")"), std::string::npos) << first.out;
  EXPECT_EQ(first.err, stopped);
}

}  // namespace
