// The tests' own walk of LHA archive headers in memory, without liblhasa or
// the program's code, for the fuzz target of the LHA reader. It reads a
// strict, well-formed part of the format and says, for archives within it,
// which member the program must show and how its walk must end; for
// anything else it says it cannot tell.
//
// The headers it reads, all little-endian, each followed by its packed data:
//
//   level 0: size of the header from byte 2 on (1 byte), the 8-bit sum of
//            those bytes (1), method "-xxx-" (5), packed size (4), original
//            size (4), time and date (4), attribute (1), level 0 (1), name
//            length (1), name, CRC-16 of the data (2); nothing after it.
//   level 1: the same up to the CRC, then the OS id (1) and the size of the
//            first extended header (2); the packed size counts the extended
//            headers, each its type (1), data and the size of the next (2).
//            Only a directory header (type 2) is read.
//   level 2: size of the whole header (2), method (5), packed size (4),
//            original size (4), time (4), attribute (1), level 2 (1), CRC-16
//            of the data (2), OS id (1), size of the first extended header
//            (2), then extended headers: 0 (CRC-16 of the whole header with
//            that field 0), 1 (name), 2 (directory); a single padding byte 0
//            may end the header.
//
// A name or directory is plain when it holds no 0 byte, no 0xFF and, for a
// name, no '/' or '\'; a name "A\B" or "A/B" of plain parts (none empty,
// "." or "..") lies in a directory. Methods are the ones liblhasa decodes,
// and "-lhd-" for a directory entry. A header that is surely unreadable is
// one whose level is not 0 to 3, whose 8-bit sum or header CRC does not
// hold, or that starts past the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct LhaWalkedMember {
  std::size_t header_offset = 0;
  std::size_t data_offset = 0;
  std::string method;
  int level = 0;
  char os = 0;                 // 0 for level 0, which has none
  bool at_root = true;         // no directory
  bool directory = false;      // a "-lhd-" entry
  std::string name;            // as stored
  std::uint64_t packed = 0;    // bytes of data after the header
  std::uint64_t length = 0;    // original size
  std::uint16_t crc = 0;       // CRC-16 of the data, as stored
};

enum class LhaWalkEnd {
  kUnsure,       // the bytes leave the well-formed part: no verdict
  kDescription,  // the walk stops at the description (the last member)
  kClean,        // no description; the archive ends at the next header or with a 0 byte there
  kUnreadable,   // no description; no header can be read at stopped_at
};

struct LhaWalk {
  LhaWalkEnd end = LhaWalkEnd::kUnsure;
  std::vector<LhaWalkedMember> members;  // up to the description, when there is one
  std::size_t stopped_at = 0;            // with kUnreadable: where the walk found no header
};

// Walks the archive from its first byte (an archive behind other bytes is
// kUnsure, unless the bytes hold no '-' at all, which every method has).
LhaWalk walk_lha(std::string_view archive);

// Whether a member is the description: at the root, no directory entry, and
// named FILE_ID.DIZ in any case of its ASCII letters.
bool is_lha_description(const LhaWalkedMember &member);

}  // namespace testing_support
