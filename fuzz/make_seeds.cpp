// Writes the seeds of the fuzz targets into the directory given on the
// command line:
//
//   DIRECTORY/dms/   archives, for the check, the display and stripping: the
//                    project's example, an archive with one record of each
//                    kind, small archives that reach each message of the
//                    check and the display, record orders that stripping
//                    treats each in its own way, and copies of the ARCHIVE
//                    files named after the directory
//   DIRECTORY/desc/  inputs of fuzz_desc (two bytes giving the length of the
//                    standard input, the standard input, then the archive):
//                    dialogue inputs on an archive without a description,
//                    the archives above with a short dialogue, and the
//                    ARCHIVE files likewise
//   DIRECTORY/lha/   LHA archives, for the LHA reader: the tests' writer's
//                    archives of levels 0, 1 and 2 (the description found in
//                    any case, in a directory, twice, damaged, cut short, or
//                    missing) and the ARCHIVE files named .lha or .lzh
//   DIRECTORY/formats/ for fuzz_formats: the marks that start an archive of
//                    each format, alone and behind a self-extractor's stub,
//                    and the listings of lsar -ja, 7zz l -slt -ba and
//                    bsdtar -tv as they print them, with links, folders and
//                    forged lines
//
// ARCHIVE files named .lha or .lzh (any case) are LHA seeds only.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/example_archive.h"
#include "tests/sample_archives.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

using Seeds = std::vector<std::pair<std::string, std::string>>;

Seeds archive_seeds() {
  const std::string banner = "ad banner";
  return {
      {"example", example_archive()},
      {"mixed", mixed_archive()},
      {"header-only", DmsBuilder().bytes()},
      {"trailing-fragment", DmsBuilder().add(1, "abc").raw(std::string(19, 'T')).bytes()},
      {"two-descriptions", DmsBuilder().add(80, "first\n").add(80, "second\n").bytes()},
      {"packed-description", DmsBuilder().add({.number = 80, .data = "packed", .mode = 1}).bytes()},
      {"empty-description", DmsBuilder().add(80, "").bytes()},
      {"long-record", DmsBuilder().add(2, std::string(70000, 'L')).add(80, "after\n").bytes()},
      {"forged-length", DmsBuilder().add({.number = 80, .data = "hi", .length = 0xFFFFFFF0u}).bytes()},
      {"short", "DM"},
      {"other-signature", "ZIP!" + std::string(60, 'x')},
      {"short-disk-header", "DMS!" + std::string(51, '\0')},
      {"disk-crc", DmsBuilder().info("x").disk_crc(0xBEEF).bytes()},
      {"no-tr", DmsBuilder().add({.number = 1, .data = "d", .id = 0x5453}).bytes()},
      {"header-crc", DmsBuilder().add(1, "ok").add({.number = 5, .data = "data", .header_crc = 0xABCD}).bytes()},
      {"data-crc", DmsBuilder().add({.number = 0, .data = "abc", .data_crc = 0x2222}).bytes()},
      {"length-past-end", DmsBuilder().add({.number = 7, .data = "abc", .length = 4}).bytes()},
      // Record orders of banner stripping.
      {"banners-around", DmsBuilder()
                             .add(0xFFFF, banner)
                             .add(0, "zero")
                             .add(1, "one")
                             .add(80, "desc\n")
                             .add(0xFFFF, banner)
                             .add(150, "dropped")
                             .bytes()},
      {"two-zeros", DmsBuilder().add(0, "boot banner").add(0, "zero").add(1, "one").add(2, "two").bytes()},
      {"zeros-after-track", DmsBuilder().add(1, "one").add(0, "late").add(0, "later").bytes()},
      {"banner-after-zero", DmsBuilder().add(0, "zero").add(0xFFFF, banner).add(1, "one").bytes()},
      {"dropped-only", DmsBuilder().add(1, "one").add(100, "a").add(65534, "b").bytes()},
      {"banner-and-fragment", DmsBuilder().add(0xFFFF, banner).add(3, "three").raw(std::string("TR\0", 3)).bytes()},
  };
}

Seeds lha_seeds() {
  const std::string desc = "  FUZZ\r\n  an LHA seed\r\n";
  const LhaMember readme{"README", "read me\r\n"};
  const LhaMember level0{"FILE_ID.DIZ", desc};
  const LhaMember level1{.name = "file_id.diz", .data = desc, .level = 1, .os = 'A', .attribute = 0x02};
  const LhaMember level2{.name = "File_id.diz", .data = desc, .level = 2, .os = 'U'};
  const LhaMember mac{.name = "FILE_ID.DIZ", .data = desc, .level = 2, .os = 'm'};
  const LhaMember in_dir{.name = "FILE_ID.DIZ", .data = "not this\r\n", .level = 2, .dir = "DIR\xFF"};
  const LhaMember dir_entry{.name = "", .data = "", .level = 2, .dir = "DIR\xFF", .method = "-lhd-"};
  const std::string plain = lha_archive({readme, level0});
  return {
      {"level0.lha", plain},
      {"level1-amiga.lha", lha_archive({readme, level1})},
      {"level2-unix.lha", lha_archive({dir_entry, in_dir, level2})},
      {"level0-in-dir.lha", lha_archive({{"DIR\\FILE_ID.DIZ", "not this\r\n"}, {"fILE_iD.dIZ", desc}})},
      {"twins.lha", lha_archive({level2, level0})},
      {"mac.lha", lha_archive({mac})},
      {"none.lha", lha_archive({readme, dir_entry})},
      {"none-no-end.lha", lha_member(readme)},
      {"wrong-crc.lha", lha_archive({{.name = "FILE_ID.DIZ", .data = desc, .crc = 0x1234}})},
      {"cut.lha", lha_archive({readme, {"FILE_ID.DIZ", std::string(3000, 'D')}}).substr(0, 2000)},
      {"garbage-after.lha", lha_member(readme) + "garbage"},
      {"lead-in.lha", std::string(100, 'S') + plain},
      {"unknown-method.lha", lha_archive({{.name = "FILE_ID.DIZ", .data = desc, .method = "-lhz-"}})},
  };
}

Seeds formats_seeds() {
  using namespace std::string_literals;
  std::string tar(512, '\0');
  tar.replace(0, 11, "FILE_ID.DIZ");
  tar.replace(257, 6, "ustar\0"s);
  const std::string stub = "MZ" + std::string(4094, 'x');
  const Seeds marks = {
      {"lha", lha_archive({{"FILE_ID.DIZ", "  FUZZ\r\n"}})},
      {"zip", "PK\x03\x04\x14\0\0\0\0\0"s},
      {"zip-end", "PK\x05\x06"s + std::string(18, '\0')},
      {"rar4", "Rar!\x1a\x07\x00\xcf\x90\x73\x00\x00\x0d\x00"s},
      {"rar5", "Rar!\x1a\x07\x01\x00\x33\x92\xb5\xe5\x0a\x01\x05\x06\x00\x05\x01\x01\x80\x80\x00"s},
      {"7z", "7z\xBC\xAF\x27\x1C\x00\x04"s + std::string(24, '\0')},
      {"arj", arj_header()},
      {"cab", "MSCF\0\0\0\0"s + std::string(16, '\0') + "\x03\x01"s + std::string(10, '\0')},
      {"lzx", "LZX\0rest"s},
      {"arc", "\x1A\x08" "FILE_ID.DIZ\0\0rest"s},
      {"zoo", "ZOO 2.10 Archive.\x1A\0\0\xDC\xA7\xC4\xFD"s},
      {"tar", tar},
      {"dms", "DMS!" + std::string(52, '\0')},
  };
  Seeds seeds;
  for (const auto &[name, bytes] : marks) {
    seeds.push_back({"mark-" + name, bytes});
    seeds.push_back({"stub-" + name, stub + bytes});
  }
  const std::string member = R"({"XADFileName": "FILE_ID.DIZ", "XADIndex": 0, "XADFileSize": 10})";
  seeds.push_back({"lsar", R"({"lsarFormatVersion": 2, "lsarContents": [)" + member +
                               R"(, {"XADFileName": "link", "XADIndex": 1, "XADIsLink": 1, "XADSolidObject": [{"Chunks": )"
                               R"([{"CRC32": 1, "Offset": 70}], "Encrypted": 0}]}, {"XADFileName": "caf\u00e9\/d", )"
                               R"("XADIndex": 2, "XADIsDirectory": true}], "lsarEncoding": "US-ASCII", "lsarProperties": )"
                               R"({"XADVolumes": ["/tmp/dizscan-x/a.rar"]}})"});
  seeds.push_back({"lsar-error", R"({"lsarFormatVersion": 2, "lsarContents": [], "lsarError": 1})"});
  seeds.push_back({"7z", "Path = FILE_ID.DIZ\nSize = 18\nPacked Size = 18\nAttributes = A -rw-r--r--\nCRC = 1E2D6B5C\n"
                         "Encrypted = -\nMethod = Copy\nBlock = 0\n\nPath = link\nSize = 11\nAttributes = A lrwxrwxrwx\n\n"
                         "Path = SUB\nFolder = +\nAttributes = D drwxr-xr-x\n\nPath = evil\nPath = file_id.diz\n\n"});
  seeds.push_back({"bsdtar", "-rw-r--r--  0 root   root       18 Jan  2 08:24 FILE_ID.DIZ\n"
                             "lrwxrwxrwx  0 root   root        0 Jan  2 08:24 FILE_ID.DIZ -> /etc/passwd\n"
                             "hrw-r--r--  0 root   root        0 Jan  2 08:24 FILE_ID.DIZ link to etc/passwd\n"
                             "-rw-r--r--  0 root   root       10 Jan  2 08:27 ./file_id.diz\n"});
  return seeds;
}

bool is_lha_name(const std::string &name) {
  const std::string tail = name.size() >= 4 ? name.substr(name.size() - 4) : "";
  std::string lower;
  for (char c : tail) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == ".lha" || lower == ".lzh";
}

// Two bytes with the length of input, input, then the archive.
std::string desc_input(const std::string &input, const std::string &archive) {
  return std::string{static_cast<char>(input.size() >> 8), static_cast<char>(input.size() & 0xFF)} + input + archive;
}

Seeds desc_seeds(const Seeds &archives) {
  std::string fifteen;
  for (int i = 1; i <= 16; ++i) fifteen += "line " + std::to_string(i) + "\n";
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"end-of-input", ""},
      {"blank", "\n"},
      {"one-line", "abc\n\n"},
      {"no-newline", "last line"},
      {"sixteen-lines", fifteen},
      {"long-line", std::string(60, 'W') + "\n" + std::string(44, 'x') + "\n" + std::string(43, 'y') + "\n\n"},
      {"read-limit", std::string(254, 'R') + "\n" + std::string(255, 'S') + "\nend\n"},
      {"nul-inside", std::string("ab\0cd\nef\n\0\n", 11)},
      {"carriage-return", "  spaces  \r\n    \n\n"},
  };
  const std::string plain = DmsBuilder().add(0, "zero").add(1, std::string(30, '\x11')).bytes();
  Seeds seeds;
  for (const auto &[name, input] : inputs) seeds.push_back({name, desc_input(input, plain)});
  for (const auto &[name, archive] : archives)
    seeds.push_back({"archive-" + name, desc_input("  FUZZ\r\ntwo\n\n", archive)});
  return seeds;
}

// Writes each seed as a file in dir, which is made first. False after
// printing what failed.
bool write_all(const std::string &dir, const Seeds &seeds) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
    return false;
  }
  for (const auto &[name, bytes] : seeds) {
    const std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY [ARCHIVE...]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  Seeds archives = archive_seeds();
  for (auto &[name, bytes] : archives) name += ".dms";
  Seeds lha = lha_seeds();
  for (int i = 2; i < argc; ++i) {
    const std::string path = argv[i];
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    const std::string name = path.substr(path.rfind('/') + 1);
    (is_lha_name(name) ? lha : archives).push_back({name, bytes.str()});
  }
  return write_all(dir + "/dms", archives) && write_all(dir + "/desc", desc_seeds(archives)) &&
                 write_all(dir + "/lha", lha) && write_all(dir + "/formats", formats_seeds())
             ? 0
             : 1;
}
