// The readers of the extractors' listings (extractors/listing.h), on
// listings as lsar -ja, 7zz l -slt -ba and bsdtar -tv print them and on
// forged ones: the members each gives, and the description among them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "extractors/listing.h"

namespace {

// A member as the tables below give it: "NAME #INDEX SIZE" for a plain
// file, and "not plain #INDEX" for the rest, whose name is never used.
std::string described(const Member &member) {
  // The size is dropped along with the name, so a row says nothing about what a reader stores in
  // either for such a member; only its index is compared.
  if (!member.plain) return "not plain #" + std::to_string(member.index);
  return member.name + " #" + std::to_string(member.index) + " " + std::to_string(member.size);
}

// Keeps the members' order, so one comparison of two lists checks their count, order and text
// together, and a failed one prints readable lines.
std::vector<std::string> described(const std::vector<Member> &members) {
  std::vector<std::string> lines;
  for (const Member &member : members) lines.push_back(described(member));
  return lines;
}

// One member of lsar's listing, as lsar lays it out, with more keys.
std::string lsar_member(const std::string &keys) {
  // The keys go in last, right before the closing brace and after a comma, so they must not be
  // empty or end in a comma of their own. The two fixed keys turn up in no expected member: the
  // reader has to step over keys it has no use for.
  return R"({"XADCompressionName": "None", "XADDataOffset": 29, )" + keys + "}";
}

// Takes the members already joined by commas; an empty string gives an empty array. The contents
// stand between other keys of the top object, so a reader has to go on past the array to the end
// of the document.
std::string lsar_listing(const std::string &members) {
  return R"({"lsarFormatVersion": 2, "lsarContents": [)" + members +
         R"(], "lsarEncoding": "US-ASCII", "lsarFormatName": "ARC", )"
         R"("lsarProperties": {"XADArchiveName": "a", "XADVolumes": ["/tmp/dizscan-x/a.arc"]}})";
}

// An empty list and no list at all are different results here: the first is a listing without
// members, the second is text that is not accepted as a listing. Indexes come from XADIndex, not
// from the position: the escapes row starts at 4. A missing size reads as 0, and one too large for
// 64 bits becomes the largest value, 18446744073709551615.
TEST(Listings, LsarJsonGivesTheMembersOfItsContentsAlone) {
  // The two members give their keys in different orders, size first here and name first in the
  // next, so the result cannot depend on the order. The row that is cut short keeps 60 characters
  // of this listing: 42 up to and including the opening bracket of the contents, then 18 that end
  // inside the member's first key.
  const std::string desc = lsar_member(R"("XADFileSize": 10, "XADIndex": 0, "XADFileName": "FILE_ID.DIZ")");
  const std::string game = lsar_member(R"("XADFileName": "game.bin", "XADFileSize": 6, "XADIndex": 1)");
  const struct {
    const char *what;
    std::string json;
    std::optional<std::vector<std::string>> members;  // nothing: no listing
  } rows[] = {
      {"as lsar prints it", lsar_listing(desc + ",\n    " + game), {{"FILE_ID.DIZ #0 10", "game.bin #1 6"}}},
      {"no members", lsar_listing(""), {{}}},
      {"escapes in a name",
       lsar_listing(lsar_member(R"("XADIndex": 4, "XADFileName": "FILE\u005fID.DIZ")") + "," +
                    lsar_member(R"("XADIndex": 5, "XADFileName": "caf\u00E9 \u20ac\/\"\\\t")")),
       {{"FILE_ID.DIZ #4 0", "caf\xC3\xA9 \xE2\x82\xAC/\"\\\t #5 0"}}},
      {"links, folders and the rest",
       lsar_listing(lsar_member(R"("XADFileName": "FILE_ID.DIZ", "XADIndex": 0, "XADIsLink": 1)") + "," +
                    lsar_member(R"("XADFileName": "FILE_ID.DIZ", "XADIndex": 1, "XADIsDirectory": true)") + "," +
                    lsar_member(R"("XADFileName": "FILE_ID.DIZ", "XADIndex": 2, "XADIsHardLink": 1)") + "," +
                    lsar_member(R"("XADFileName": "FILE_ID.DIZ", "XADIndex": 3, "XADIsFIFO": 1)") + "," +
                    lsar_member(R"("XADFileName": "FILE_ID.DIZ", "XADIndex": 4, "XADIsResourceFork": 1)") + "," +
                    lsar_member(R"("XADFileName": "FILE_ID.DIZ", "XADIndex": 5, "XADIsLink": 0)")),
       {{"not plain #0", "not plain #1", "not plain #2", "not plain #3", "not plain #4", "FILE_ID.DIZ #5 0"}}},
      // A member that cannot be asked for by its index is no description.
      {"no index", lsar_listing(lsar_member(R"("XADFileName": "FILE_ID.DIZ", "XADFileSize": 3)")),
       {{"not plain #0"}}},
      // What objects and arrays inside a member hold is not the member's.
      {"nested objects",
       lsar_listing(lsar_member(R"("XADFileName": "FILE_ID.DIZ", "XADSolidObject": [{"Chunks": [{"XADIsLink": 1,)"
                                R"( "XADFileName": "evil", "XADIndex": 9}], "XADFileSize": 99}], "XADIndex": 2,)"
                                R"( "XADFileSize": 7, "Extra": {"XADIsDirectory": 1, "XADIndex": 8})")),
       {{"FILE_ID.DIZ #2 7"}}},
      {"a size past 64 bits",
       lsar_listing(lsar_member(R"("XADFileName": "big", "XADIndex": 0, "XADFileSize": 123456789012345678901234)")),
       {{"big #0 18446744073709551615"}}},
      // An archive that lsar could not read, though it names its format.
      {"lsarError alone", R"({"lsarFormatVersion": 2, "lsarError": 0})", std::nullopt},
      {"lsarError beside the contents", R"({"lsarFormatVersion": 2, "lsarContents": [], "lsarError": 1})",
       std::nullopt},
      {"no contents", R"({"lsarFormatVersion": 2})", std::nullopt},
      {"contents deeper than the top", R"({"lsarProperties": {"lsarContents": []}})", std::nullopt},
      {"cut short", lsar_listing(desc).substr(0, 60), std::nullopt},
      {"more after the document", lsar_listing(desc) + "{}", std::nullopt},
      {"no JSON", "lsar: cannot open\n", std::nullopt},
      {"nothing", "", std::nullopt},
      {"nested past any listing", R"({"lsarContents": [)" + std::string(1000, '[') + std::string(1000, ']') + "]}",
       std::nullopt},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const std::optional<std::vector<Member>> members = parse_lsar_listing(row.json);
    // Ends the whole test on a mismatch, not just the row. Past it both optionals are set or both
    // are empty, so the check of one below is enough to read the other as well.
    ASSERT_EQ(members.has_value(), row.members.has_value());
    if (members) {
      EXPECT_EQ(described(*members), *row.members);
    }
  }
}

// This listing prints no index, so members are numbered by their Path lines from 0: the same block
// is #0 alone, #1 after a link and #2 after the forged block with two paths. Keys that come before
// any path belong to no member, so the Size of 99 is lost and the file after it keeps its 18. The
// result has no failure state; empty text gives an empty list.
TEST(Listings, SevenZipBlocksGiveOneMemberEach) {
  // Ends in a blank line, which closes the block, so that another block can follow it directly. In
  // Attributes the part after "A" begins with the file type: a dash is a plain file, while l, d
  // and c in other rows are not. The row with "A" alone still counts as plain.
  const std::string file = "Path = FILE_ID.DIZ\nSize = 18\nPacked Size = 18\nModified = 2027-01-02 08:22:44.3\n"
                           "Attributes = A -rw-r--r--\nCRC = 1E2D6B5C\nEncrypted = -\nMethod = Copy\nBlock = 0\n\n";
  const struct {
    const char *what;
    std::string text;
    std::vector<std::string> members;
  } rows[] = {
      {"as 7zz prints it", file + "Path = GAME.BIN\nSize = 6\nAttributes = A -rw-r--r--\n\n",
       {"FILE_ID.DIZ #0 18", "GAME.BIN #1 6"}},
      {"a symbolic link", "Path = FILE_ID.DIZ\nSize = 11\nAttributes = A lrwxrwxrwx\n\n" + file,
       {"not plain #0", "FILE_ID.DIZ #1 18"}},
      {"a symbolic link field", "Path = FILE_ID.DIZ\nSymbolic Link = /etc/passwd\n\n", {"not plain #0"}},
      {"a hard link", "Path = FILE_ID.DIZ\nHard Link = etc/passwd\n\n", {"not plain #0"}},
      {"an empty link field", "Path = FILE_ID.DIZ\nSymbolic Link = \nSize = 2\n\n", {"FILE_ID.DIZ #0 2"}},
      {"a folder", "Path = FILE_ID.DIZ\nFolder = +\nSize = 0\n\nPath = SUB\nAttributes = D drwxr-xr-x\n\n",
       {"not plain #0", "not plain #1"}},
      {"Windows attributes alone", "Path = FILE_ID.DIZ\nSize = 5\nAttributes = A\n\n", {"FILE_ID.DIZ #0 5"}},
      {"a device", "Path = FILE_ID.DIZ\nAttributes = A crw-r--r--\n\n", {"not plain #0"}},
      // A name that held a newline and a made-up line: neither member is
      // trusted, and the block's keys go to the last one.
      {"a forged path", "Path = evil\nPath = FILE_ID.DIZ\nSize = 4\nAttributes = A -rw-r--r--\n\n" + file,
       {"not plain #0", "not plain #1", "FILE_ID.DIZ #2 18"}},
      {"no blank line at the end", "Path = FILE_ID.DIZ\nSize = 3", {"FILE_ID.DIZ #0 3"}},
      {"keys before any path", "Type = 7z\nPhysical Size = 216\nSize = 99\n\n" + file, {"FILE_ID.DIZ #0 18"}},
      {"nothing", "", {}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(described(parse_7z_listing(row.text)), row.members);
  }
}

// One listing and the members expected of it, in the form that described() gives. The type stands
// outside the test because the function that returns the table needs it too.
struct BsdtarRow {
  const char *what;
  std::string text;
  std::vector<std::string> members;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid for the loop over it.
const std::vector<BsdtarRow> &bsdtar_rows() {
  // Each expected size is 0, even where the line shows 18 or 10: the reader does not pass on the
  // size column. The index is the member's place in the listing. A leading dash alone does not
  // make a member plain, as FILE_ID.DIZ/x shows, and lines too short to hold a member give none.
  static const std::vector<BsdtarRow> rows = {
      {"a plain file", "-rw-r--r--  0 root   root       18 Jan  2 08:24 FILE_ID.DIZ\n", {"FILE_ID.DIZ #0 0"}},
      {"any case", "-rw-r--r--  0 root   root       18 Jan  2 08:24 fILE_iD.dIZ\n", {"fILE_iD.dIZ #0 0"}},
      {"a symbolic link", "lrwxrwxrwx  0 root   root        0 Jan  2 08:24 FILE_ID.DIZ -> /etc/passwd\n",
       {"not plain #0"}},
      {"a symbolic link to a FILE_ID.DIZ", "lrwxrwxrwx  0 root   root        0 Jan  2 08:24 x -> FILE_ID.DIZ\n",
       {"not plain #0"}},
      {"a hard link", "hrw-r--r--  0 root   root        0 Jan  2 08:24 FILE_ID.DIZ link to etc/passwd\n",
       {"not plain #0"}},
      {"a hard link to a FILE_ID.DIZ", "hrw-r--r--  0 root   root        0 Jan  2 08:24 x link to FILE_ID.DIZ\n",
       {"not plain #0"}},
      {"a folder of files", "-rw-r--r--  0 root   root        3 Jan  2 08:24 FILE_ID.DIZ/x\n", {"not plain #0"}},
      {"a link, then the file",
       "lrwxrwxrwx  0 root   root        0 Jan  2 08:24 FILE_ID.DIZ -> /etc/passwd\n"
       "-rw-r--r--  0 root   root       18 Jan  2 08:24 file_id.diz\n",
       {"not plain #0", "file_id.diz #1 0"}},
      {"no newline at the end", "-rw-r--r--  0 root   root       18 Jan  2 08:24 FILE_ID.DIZ", {"FILE_ID.DIZ #0 0"}},
      {"lines too short for a member", "\nshort\n", {}},
      // tar archives made of a folder by naming it ".", as many are.
      {"./ before the name", "-rw-r--r--  0 root   root       10 Jan  2 08:27 ./FILE_ID.DIZ\n",
       {"./FILE_ID.DIZ #0 0"}},
  };
  return rows;
}

TEST(Listings, BsdtarLinesGiveOneMemberEach) {
  for (const BsdtarRow &row : bsdtar_rows()) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(described(parse_bsdtar_listing(row.text)), row.members);
  }
  // A link keeps its own name, not its target's, so that a plain file of
  // the same name is known to share it.
  const std::vector<Member> links = parse_bsdtar_listing(
      "lrwxrwxrwx  0 root   root        0 Jan  2 08:24 FILE_ID.DIZ -> x\n"
      "hrw-r--r--  0 root   root        0 Jan  2 08:24 ./FILE_ID.DIZ link to x\n");
  // Stops the test if a member is missing, since the two lines below would then index past the
  // end.
  ASSERT_EQ(links.size(), 2u);
  // The names are compared directly because described() leaves them out for members that are not
  // plain. The arrow or "link to" and the target are cut off, but a leading "./" stays.
  EXPECT_EQ(links[0].name, "FILE_ID.DIZ");
  EXPECT_EQ(links[1].name, "./FILE_ID.DIZ");
}

// The size is 0 in both helpers, as the search below is checked on names, indexes and plainness
// alone.
Member plain(const std::string &name, std::uint64_t index) { return {name, index, 0, true}; }
Member link(const std::string &name, std::uint64_t index) { return {name, index, 0, false}; }

// Two comparisons of names are at work. The search for FILE_ID.DIZ ignores case and leading "./"
// parts, but a link shadows a plain file only under the same spelling: a link FILE_ID.DIZ leaves
// file_id.diz to be found. The order does not matter for shadowing, as a link after the plain file
// rules it out too. In the row with three members, 1 is passed over for the link at 0, and 2 is
// found with the flag set.
TEST(Listings, TheDescriptionIsTheFirstPlainFileAtTheRoot) {
  const struct {
    const char *what;
    std::vector<Member> members;
    // Also used below as a position in the row's members, so a new row must number its members
    // from 0 in order.
    int found;  // the index of the member found, -1 for none
    bool shadowed = false;  // a plain file was passed over for a link's name
  } rows[] = {
      {"the first of several", {plain("readme", 0), plain("FILE_ID.DIZ", 1), plain("file_id.diz", 2)}, 1},
      {"any case", {plain("fILE_iD.dIZ", 0)}, 0},
      {"./ is still the root", {plain("./FILE_ID.DIZ", 0)}, 0},
      {"././ too", {plain("././File_Id.Diz", 0)}, 0},
      {"a subdirectory is not", {plain("sub/FILE_ID.DIZ", 0), plain("./sub/FILE_ID.DIZ", 1)}, -1},
      {"nor a name from the root", {plain("/FILE_ID.DIZ", 0)}, -1},
      {"a link is passed over", {link("FILE_ID.DIZ", 0), plain("file_id.diz", 1)}, 1},
      {"a link alone", {link("FILE_ID.DIZ", 0)}, -1},
      // Asked for by name, an extractor would give the link's bytes too.
      {"a plain file of a link's name", {plain("FILE_ID.DIZ", 0), link("FILE_ID.DIZ", 1)}, -1, true},
      {"then one of its own name", {link("FILE_ID.DIZ", 0), plain("FILE_ID.DIZ", 1), plain("File_Id.Diz", 2)}, 2, true},
      {"names that only hold it", {plain("FILE_ID.DIZ ", 0), plain("XFILE_ID.DIZ", 1), plain("FILE_ID.DIZ.txt", 2),
                                   plain("FILE_ID.DI", 3), plain("", 4)}, -1},
      {"no members", {}, -1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    // Set afresh for each row, so that a true from one row cannot reach the next.
    bool shadowed = false;
    const Member *found = description_member(row.members, &shadowed);
    EXPECT_EQ(found == nullptr ? -1 : static_cast<int>(found->index), row.found);
    // Checked even when nothing was found: a shadowed file may be the only candidate, which gives
    // -1 and true.
    EXPECT_EQ(shadowed, row.shadowed);
    if (found != nullptr) {
      // Compares addresses: the result must point at the element in the caller's list, not at a
      // copy, and so is valid only as long as that list is.
      EXPECT_EQ(found, &row.members[static_cast<std::size_t>(row.found)]);
    }
  }
}

TEST(Listings, ClaimedSizesAddUpToAtMostTheLargestNumber) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(claimed_total({}), 0u);
  // Members that are not plain count as well: b is one, and its 7 is part of the 12.
  EXPECT_EQ(claimed_total({{"a", 0, 5, true}, {"b", 1, 7, false}}), 12u);
  // A sum that wrapped would be 3 after the second member and 4 after the third. The third also
  // checks that a total already at the limit stays there instead of going round to 0.
  EXPECT_EQ(claimed_total({{"a", 0, most - 1, true}, {"b", 1, 5, true}, {"c", 2, 1, true}}), most);
}

}  // namespace
