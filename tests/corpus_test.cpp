// Real archives from the shared corpus: every one verifies, and the ones with
// a description record show exactly its bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/e2e.h"

using namespace testing_support;

namespace {

// The data of the first record numbered 80, found by a walk of the test's
// own; empty optional when there is none.
std::optional<std::string> description_record(const std::string &archive) {
  std::size_t at = 56;
  while (archive.size() - at >= 20) {
    auto u8 = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(archive[at + i])); };
    const std::uint32_t number = (u8(2) << 8) | u8(3);
    const std::uint32_t length = (u8(4) << 24) | (u8(5) << 16) | (u8(6) << 8) | u8(7);
    if (number == 80) return archive.substr(at + 20, length);
    at += 20 + length;
  }
  return std::nullopt;
}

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
    const auto desc = description_record(read_file(path));
    const auto listed = with_description.find(name);
    if (listed == with_description.end()) {
      EXPECT_FALSE(desc.has_value());
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(dir.exists("file_id.diz"));
      continue;
    }
    ASSERT_TRUE(desc.has_value());
    EXPECT_EQ(desc->size(), listed->second);
    EXPECT_EQ(r.out, *desc);
    EXPECT_EQ(dir.read("file_id.diz"), *desc);
  }
  EXPECT_EQ(seen, 21);
}

}  // namespace
