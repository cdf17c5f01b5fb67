// The tests' writer of LHA archives: member headers of levels 0, 1 and 2
// with their data, and a packer of the -lh4- to -lh7- methods, so that the
// tests and the benchmarks have packed members of every size and content.
// It needs no GoogleTest: bench/make_archives.cpp links it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// One member of an LHA archive as the writer lays it out. Fields left unset
// get their usual values: data stored as it is (-lh0-) with its right CRC.
struct LhaMember {
  std::string name;  // the name bytes as stored; a level-0 name may hold a path ("DIR\\NAME")
  std::string data;
  int level = 0;     // header level 0, 1 or 2
  char os = 'M';     // OS id, in level-1 and level-2 headers only
  std::uint8_t attribute = 0x20;  // MS-DOS attribute (Amiga protection bits on the Amiga)
  std::string dir;   // levels 1 and 2: the directory header's bytes, 0xFF after each part ("DIR\xFF")
  std::string method = "-lh0-";   // "-lhd-" for a directory entry
  std::optional<std::uint16_t> crc;  // the data CRC in the header
  std::optional<std::uint32_t> original;  // the original size in the header; the data's size by default
};

// The data of an -lh5- member that decodes to about blocks times 16 MiB
// from a few bytes a block: each block's trees hold one code each, which
// takes no bits, a copy of 256 bytes from one byte back.
std::string lh5_bomb(int blocks);

// The header and data of one member. Level 0 and 1 headers carry an MS-DOS
// time stamp (2 Feb 1994, 00:00) and the 8-bit sum of their bytes; a level-2
// header carries a Unix time stamp and its own CRC (extended header 0x00),
// its name in extended header 0x01 and its directory in 0x02.
std::string lha_member(const LhaMember &member);

// The members, then the end-of-archive byte 0.
std::string lha_archive(const std::vector<LhaMember> &members);

// Where each member's data starts in lha_archive(members).
std::vector<std::size_t> lha_data_offsets(const std::vector<LhaMember> &members);

// data packed with method, one of "-lh4-", "-lh5-", "-lh6-" and "-lh7-"
// (LZSS over a window of 4, 8, 32 or 64 KiB, then static Huffman codes in
// blocks; liblhasa decodes the result to data). Any other method gives an
// empty string.
std::string lh_pack(std::string_view data, std::string_view method);

// A member named name holding data packed with method (as lh_pack takes
// it, or "-lh0-" for data stored as it is): its header gives the original
// size and the CRC of data, and the rest as in LhaMember.
LhaMember packed_member(std::string name, std::string_view data, std::string_view method);

}  // namespace testing_support
