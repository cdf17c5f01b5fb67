// Real archives from the shared corpus: every one verifies, and the ones with
// a description record show exactly its bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <unistd.h>

#include "runtime/config.h"
#include "tests/e2e.h"

using namespace testing_support;

namespace {

// Checks each archive twice, once with -t, which must stay silent, and once plainly, against what
// the tests' own walk finds in the same bytes.
class Corpus : public EndToEnd {};

TEST_F(Corpus, EveryArchiveVerifiesAndShowsItsDescription) {
  const std::string corpus = corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "the shared corpus is not beside the project";
  // Sizes of the description records, as the corpus lists them.
  const std::map<std::string, std::size_t> with_description = {
      {"mts^la06.dms", 423}, {"mts^ls33.dms", 475}, {"mts^op07.dms", 447},
      {"rle_small.dms", 35}, {"sys&us2.dms", 540},
  };
  int seen = 0;
  for (const auto &entry : std::filesystem::directory_iterator(corpus + "/dms")) {
    const std::string path = entry.path().string();
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ++seen;
    const RunResult t = run({"-t", path});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out + t.err, "");

    // The archives share one scratch directory, so a file_id.diz left by the one before would fail
    // the exists check for an archive without a description.
    std::filesystem::remove(dir / "file_id.diz");
    const RunResult r = run({path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string archive = read_file(path);
    const Walk walk = walk_archive(archive);
    EXPECT_EQ(walk.end, WalkEnd::kWhole);
    const WalkedRecord *desc = first_numbered(walk.records, 80);
    const auto listed = with_description.find(name);
    if (listed == with_description.end()) {
      // An archive that is not in the table must hold no record numbered 80, so one added to the
      // corpus with a description fails here until its size is listed.
      EXPECT_EQ(desc, nullptr);
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(dir.exists("file_id.diz"));
      continue;
    }
    // An ASSERT, because desc is dereferenced below; a failure ends the whole test, so the
    // archives after it go unchecked.
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->length, listed->second);
    EXPECT_EQ(r.out, record_data(archive, *desc));
    EXPECT_EQ(dir.read("file_id.diz"), record_data(archive, *desc));
  }
  // Without this count an empty or partly filled directory would pass.
  EXPECT_EQ(seen, 21);
}

// Self-extracting ZIP uploads of the corpus, named .exe, are read by what
// their bytes hold (the ARJ and RAR ones are rows of the table below).
TEST_F(Corpus, SelfExtractorsAreReadByWhatTheyHold) {
  const std::string corpus = corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "the shared corpus is not beside the project";
  for (const char *name : {"zip_sfx.exe", "zip_sfx_mz.exe"}) {
    SCOPED_TRACE(name);
    const std::string path = corpus + "/formats/" + name;
    const RunResult direct = testing_support::run(DIZSCAN_UNZIP, {"unzip", "-p", path, "FILE_ID.DIZ"});
    ASSERT_EQ(direct.out.size(), 278u);
    const RunResult r = run({"-s", path});
    EXPECT_TRUE(r.out == direct.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const RunResult json = run({"-t", "--json", path});
    EXPECT_NE(json.out.find(R"("format":"zip","result":"ok")"), std::string::npos) << json.out;
  }
}

// The SHA-256 of bytes, as sha256sum prints it.
std::string sha256_of(const ScratchDir &dir, const std::string &bytes) {
  dir.write("bytes", bytes);
  const RunResult r = testing_support::run("/usr/bin/sha256sum", {"sha256sum", dir / "bytes"});
  return r.out.substr(0, 64);
}

// Every archive of the corpus's other formats gives the description its
// README states, byte for byte (or none), and its verdict: plainly and in
// the report's whole-archive test. The two RAR 5 archives side by side that
// unar would take for two volumes of one set are each read alone, and the
// first volume of a RAR set is read with its volumes.
TEST_F(Corpus, EveryFormatGivesItsDescriptionAndVerdict) {
  const std::string corpus = corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "the shared corpus is not beside the project";
  for (const char *program : {DIZSCAN_UNAR, DIZSCAN_LSAR, DIZSCAN_7ZZ, DIZSCAN_BSDTAR})
    if (access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
  const std::string tar = "db2fd26deb0bcefd62f45c45f597c4bbd254269f0836eee728ac25a9706eb5a3";
  const struct {
    const char *file;
    std::string sha256;  // of the description shown; empty: none
    const char *tested;  // the result of -t --json
    int status;          // of the plain run
  } rows[] = {
      {"7z_lzma2.7z", "1cdade081e7b57abc0a2d5633137c9e981768cb266844970d5c7457116d3ff57", "ok", 0},
      {"7z_ppmd.7z", "46f9c44a7dccd531f595176fe8aa657b685c717a07dec87c70cfc1ec8c0a64b9", "ok", 0},
      {"7z_enc_data.7z", "", "untestable", 1},
      {"7z_enc_hdr.7z", "", "untestable", 1},
      {"arc_default.arc", "23cc6dcd4ded02c4133f5b9822e92e7f93aecebf00524b39faac1d9cfeb6d0d2", "ok", 0},
      {"arj_both.arj", "6155b94a0e6f5f40b5683bbe098372088e948c1c0a7e3d884581474c0331a079", "ok", 0},
      {"arj_m0.arj", "3e1380f31cc74a7261ac995b5adfc947177aba997114528e86cb3ab9e753ce91", "ok", 0},
      {"arj_m1.arj", "8e9ea9b5dd8fe0f53fa740a624771a968e0fd49a100b37fe75a483b09775fb02", "ok", 0},
      {"arj_mixedcase.arj", "5af01c1ed76664783a4cd1d1a8cb4cc852cd44d949a1631cabc350c4030905cc", "ok", 0},
      {"arj_sfx.exe", "317e51fc58f671094e65d2cfb53be0523bcbf39e55e485efd627be64bf158c3c", "ok", 0},
      {"arj_subdir.arj", "", "no-description", 0},
      {"arj_garbled.arj", "", "untestable", 1},
      {"cab_mszip.cab", "9864016ad10790b720deef97ec08cf6a3415682685b650c6ec3d377ec3127f8a", "ok", 0},
      {"der_cab_lzx_diz.cab", "d0c504f06bbd64d183524eb35e5482ee5d966d456b905a24147165b2904d301b", "ok", 0},
      {"der_rar4_stored_diz.rar", "6ddfa8b0b65e8292d9b0cf1a18ce19646c96cce7bc907de5a20cde5524893005", "ok", 0},
      {"der_rar4_sfx_diz.exe", "b244409702623b59f1f20fc208e4721274ee42496bb1611ae3765f14e9146b24", "ok", 0},
      {"der_rar4_subdir_diz.rar", "", "no-description", 0},
      {"der_rar4_diz_badcrc.rar", "", "damaged", 1},
      {"der_rar4_encpart_plain_diz.rar", "7113d093a90b4a5cbac15a3bc8e85efbac50556c2a1f58f70a283cb2c373f1d5",
       "untestable", 0},
      {"der_rar4_multivol_diz.part1.rar", "ee16390e87152d7dec632ae2b37566da6135966e46b5166e6f40a1c827fa61ad", "ok",
       0},
      {"der_rar4_multivol_diz.part2.rar", "", "no-description", 0},
      {"der_rar5_solid_diz.rar", "5e621f2b6ce8fed758c3df8221f994eda55d1e432c7cc4349c34a30ec2e1c43d", "ok", 0},
      {"der_rar5_stored_newdiz.rar", "85f21b61bdd4de66cf22f84d9a35986a1625b3cb6a4f7aa773d232f4e807eac9", "ok", 0},
      {"unar_volume_trap/GAME1.RAR", "85f21b61bdd4de66cf22f84d9a35986a1625b3cb6a4f7aa773d232f4e807eac9", "ok", 0},
      {"unar_volume_trap/GAME2.RAR", "d9e8457167d380170a8e65d9b5dc1c1427161b0db64b260a85b6beab5380a897", "ok", 0},
      {"test_read_format_rar5_encrypted_filenames.rar", "", "untestable", 1},
      {"test_read_format_rar_encryption_header.rar", "", "untestable", 1},
      {"test_read_format_rar5_truncated_huff.rar", "", "damaged", 1},
      {"test_read_format_rar_invalid1.rar", "", "damaged", 0},
      {"tar_root.tgz", tar, "ok", 0},
      {"tar_root.tbz2", tar, "ok", 0},
      {"tar_root.txz", tar, "ok", 0},
      {"tar_subdir.tgz", "", "no-description", 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.file);
    const std::string path = corpus + "/formats/" + row.file;
    const RunResult plain = run({"-s", path});
    if (row.sha256.empty())
      EXPECT_EQ(plain.out, "");
    else
      EXPECT_EQ(sha256_of(dir, plain.out), row.sha256);
    EXPECT_EQ(plain.status, row.status) << plain.err;
    const RunResult json = run({"-t", "--json", path});
    EXPECT_NE(json.out.find(std::string(R"("result":")") + row.tested + '"'), std::string::npos) << json.out;
    EXPECT_EQ(json.out.find(R"("description":)") != std::string::npos, !row.sha256.empty()) << json.out;
    EXPECT_FALSE(dir.exists("file_id.diz"));
  }
}

}  // namespace
