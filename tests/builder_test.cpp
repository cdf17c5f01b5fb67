// The test-side archive writer, pinned to known record bytes, and the example
// archive shipped with the project.
#include <gtest/gtest.h>

#include "tests/example_archive.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

// The header takes 20 bytes and the data follows: 00 50 is number 80, 61 62 63 0A the data. An
// empty record is the header alone.
TEST(DmsBuilder, WritesKnownDescriptionRecords) {
  EXPECT_EQ(hex(record_bytes({.number = 80, .data = "abc\n"})),
            "54 52 00 50 00 00 00 04 00 04 00 04 00 00 00 00 D5 16 03 20 61 62 63 0A");
  EXPECT_EQ(hex(record_bytes({.number = 80, .data = ""})),
            "54 52 00 50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 6D 9D");
}

TEST(DmsBuilder, WritesSignatureAndDiskHeader) {
  const std::string archive = DmsBuilder().info("abc").bytes();
  // 4 bytes of signature, 50 that the CRC covers, and 2 that hold it, high byte first.
  ASSERT_EQ(archive.size(), 56u);
  EXPECT_EQ(archive.substr(0, 4), "DMS!");
  EXPECT_EQ(archive.substr(4, 3), "abc");
  EXPECT_EQ(reference_crc(archive.substr(4, 50)),
            (static_cast<unsigned char>(archive[54]) << 8) | static_cast<unsigned char>(archive[55]));
}

TEST(ExampleArchive, MatchesTheWriter) {
  // Changing what the writer or example_archive() produces means writing hello.dms anew.
  EXPECT_EQ(read_file(std::string(DIZSCAN_SOURCE_DIR) + "/examples/hello.dms"), example_archive());
}

}  // namespace
