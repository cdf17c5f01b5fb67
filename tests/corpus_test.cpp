// Real archives from the shared corpus: every one verifies, and the ones with
// a description record show exactly its bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "runtime/config.h"
#include "tests/e2e.h"

using namespace testing_support;

namespace {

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
      EXPECT_EQ(desc, nullptr);
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(dir.exists("file_id.diz"));
      continue;
    }
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->length, listed->second);
    EXPECT_EQ(r.out, record_data(archive, *desc));
    EXPECT_EQ(dir.read("file_id.diz"), record_data(archive, *desc));
  }
  EXPECT_EQ(seen, 21);
}

// Self-extracting ZIP uploads of the corpus, named .exe, are read by what
// their bytes hold; ARJ and RAR ones, which no row reads yet, pass as
// before.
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
  for (const char *name : {"arj_sfx.exe", "der_rar4_sfx_diz.exe"}) {
    SCOPED_TRACE(name);
    const RunResult r = run({corpus + "/formats/" + name});
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
