// Writes the archives that bench/run.sh measures, into the directory given:
//
//   big.dms      256 MiB of 11 KiB tracks (numbers 0..79 over and over), then
//                a description record
//   typical.dms  one floppy: tracks 0..79 of 11 KiB, then a description
//   forged.dms   64 MiB of 11 KiB tracks whose second track claims a length of
//                0xFFFFFFF0 bytes (its header CRC matches the claim)
//   lha/NNNN.lha COUNT distinct LHA uploads (see write_lha_upload)
//   zip/NNNN/    the files of COUNT distinct ZIP uploads, for zip to pack:
//                FILE_ID.DIZ, README.TXT and PROGRAM.EXE
//
// Track data is pseudo-random and stored plainly (mode 0), with every CRC
// and checksum right, so that xdms accepts the archives as well.
//
//   make_bench_archives DIR [COUNT]     COUNT 1000 unless given
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include "checksum/crc16.h"
#include "dms/format.h"
#include "io/fd.h"
#include "tests/lha_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr std::uint32_t kTrackSize = 11 * 1024;
constexpr std::uint16_t kTracksPerDisk = 80;
constexpr char kDescription[] = "  BENCH ARCHIVE  \r\n  11 KiB tracks, stored\r\n";

struct Rng {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // A number below bound.
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
};

class Writer {
 public:
  explicit Writer(const std::string &path)
      : path_(path), fd_(open_file(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {
    if (!fd_.valid()) std::perror(path.c_str());
  }

  // The signature and a disk header for tracks 0..79 of data_size bytes.
  void disk_header(std::uint32_t data_size) {
    DiskHeader disk{};
    std::uint8_t *info = &disk.bytes[kDiskInfo];
    put_be16(info + 14, kTracksPerDisk - 1);  // highest track
    put_be32(info + 16, data_size);           // packed size
    put_be32(info + 20, data_size);           // unpacked size
    put_be16(&disk.bytes[kDiskCrc], DoBlockCRC(info, kDiskInfoSize));
    put(kSignature.data(), kSignature.size());
    put(disk.bytes.data(), disk.bytes.size());
  }

  // One record; length stands in the header in place of data's size.
  void record(std::uint16_t number, const std::vector<std::uint8_t> &data, std::uint32_t length) {
    TrackHeader track{};
    const auto size = static_cast<std::uint32_t>(data.size());
    put_be16(&track.bytes[kTrackId], kTrackIdTR);
    put_be16(&track.bytes[kTrackNumber], number);
    put_be32(&track.bytes[kTrackLength], length);
    put_be16(&track.bytes[kTrackLengthA], static_cast<std::uint16_t>(length));
    put_be16(&track.bytes[kTrackLengthB], static_cast<std::uint16_t>(length));
    put_be16(&track.bytes[kTrackSpare], data_sum(data.data(), size));
    put_be16(&track.bytes[kTrackDataCrc], DoBlockCRC(data.data(), size));
    put_be16(&track.bytes[kTrackHeaderCrc], DoBlockCRC(track.bytes.data(), kTrackCrcCovered));
    put(track.bytes.data(), track.bytes.size());
    put(data.data(), data.size());
  }

  void description() {
    const auto *text = reinterpret_cast<const std::uint8_t *>(kDescription);
    record(kDescTrack, std::vector<std::uint8_t>(text, text + std::strlen(kDescription)),
           static_cast<std::uint32_t>(std::strlen(kDescription)));
  }

  bool close() {
    if (!ok_ || fd_.close() != 0) {
      std::perror(path_.c_str());
      return false;
    }
    return true;
  }

 private:
  void put(const void *bytes, std::size_t count) {
    if (ok_ && write_full(fd_.get(), bytes, count) != count) ok_ = false;
  }

  std::string path_;
  Fd fd_;
  bool ok_ = true;
};

std::vector<std::uint8_t> random_track(Rng &rng) {
  std::vector<std::uint8_t> data(kTrackSize);
  for (std::size_t i = 0; i < data.size(); i += 8) {
    const std::uint64_t v = rng.next();
    std::memcpy(&data[i], &v, 8);
  }
  return data;
}

// tracks records of 11 KiB; the record at forged_index, if any, claims
// 0xFFFFFFF0 bytes.
bool write_archive(const std::string &path, std::size_t tracks, bool with_description,
                   std::size_t forged_index = SIZE_MAX) {
  Writer out(path);
  Rng rng;
  out.disk_header(static_cast<std::uint32_t>(tracks * kTrackSize));
  for (std::size_t i = 0; i < tracks; ++i) {
    const std::vector<std::uint8_t> data = random_track(rng);
    out.record(static_cast<std::uint16_t>(i % kTracksPerDisk), data, i == forged_index ? 0xFFFFFFF0u : kTrackSize);
  }
  if (with_description) out.description();
  return out.close();
}

// The content of uploads: text of words, as in documents and scripts; code,
// whose few instruction shapes carry random operands, as in programs; and
// random bytes, as in data that is packed already.
class Content {
 public:
  explicit Content(std::uint64_t seed) { rng_.state ^= seed * 0x2545F4914F6CDD1Du; }

  std::string text(std::size_t size) {
    std::string out;
    std::size_t column = 0;
    while (out.size() < size) {
      // Some words are far more frequent than others, as in any language.
      const std::string &word = words()[rng_.below(rng_.below(words().size()) + 1)];
      out += word;
      column += word.size() + 1;
      if (column > 60 + rng_.below(16)) {
        out += "\r\n";
        column = 0;
      } else {
        out += ' ';
      }
    }
    out.resize(size);
    return out;
  }

  std::string code(std::size_t size) {
    std::string out;
    while (out.size() < size) {
      const std::uint64_t shape = kShapes[rng_.below(std::size(kShapes))];
      // Mostly small offsets and constants, some addresses.
      const std::uint64_t operand = rng_.below(4) == 0 ? rng_.next() : rng_.below(64) * 4;
      for (int b = 0; b < 8; ++b) {
        const auto part = static_cast<std::uint8_t>(shape >> (8 * b));
        if (part == 0xFF) break;
        out += static_cast<char>(part == 0xEE ? static_cast<std::uint8_t>(operand >> (8 * b)) : part);
      }
    }
    out.resize(size);
    return out;
  }

  std::string random(std::size_t size) {
    std::string out(size, '\0');
    for (char &c : out) c = static_cast<char>(rng_.next() >> 32);
    return out;
  }

  // A description of a few lines, the upload's number in the first.
  std::string description(unsigned number) {
    std::string out = "  BENCH UPLOAD " + std::to_string(number) + "  \r\n";
    for (std::size_t lines = 2 + rng_.below(6); lines > 0; --lines) out += "  " + text(20 + rng_.below(24)) + "\r\n";
    return out;
  }

  // A size from 200 bytes to about 128 KiB, the small ones the most often.
  std::size_t size() { return 200 + rng_.below(1 + (std::size_t{1} << (9 + rng_.below(9)))); }

  Rng &rng() { return rng_; }

 private:
  // Instruction shapes, lowest byte first: 0xEE is a byte of the operand,
  // 0xFF ends the shape.
  static constexpr std::uint64_t kShapes[] = {0xFFFFEEEE0C2Bu, 0xFFFFFF4E75u,   0xFFEEEEEE2F3Cu, 0xFFFFFFEE6700u,
                                              0xFFFFEEEE4EB9u, 0xFFFFFFEE7000u, 0xFFFFFF48E7u,   0xFFFFEEEE41F9u};
  static const std::vector<std::string> &words() {
    static const std::vector<std::string> kWords = [] {
      std::vector<std::string> w;
      Rng r;
      const char *letters = "etaoinshrdlcumwfgypbvkjxqz";
      for (int i = 0; i < 400; ++i) {
        std::string word;
        for (std::size_t n = 1 + r.below(8); n > 0; --n) word += letters[r.below(r.below(26) + 1)];
        w.push_back(word);
      }
      return w;
    }();
    return kWords;
  }

  Rng rng_;
};

bool write_bytes(const std::string &path, const std::string &bytes) {
  Fd fd = open_file(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd.valid() || write_full(fd.get(), bytes.data(), bytes.size()) != bytes.size() || fd.close() != 0) {
    std::perror(path.c_str());
    return false;
  }
  return true;
}

// An LHA upload of 3 to 8 members of text, code and random bytes, and a
// FILE_ID.DIZ among them, which is the last member most often. Most members
// are packed with -lh5-, the method of most archivers; some with -lh6- or
// -lh7-, a few with -lh4-, and random bytes, which do not pack, are stored
// (-lh0-) as archivers store them. Headers of levels 0, 1 and 2 with the OS
// ids of the Amiga, MS-DOS and Unix.
std::string lha_upload(unsigned number) {
  using testing_support::LhaMember;
  Content content(number + 1);
  Rng &rng = content.rng();
  const std::size_t count = 3 + rng.below(6);
  const std::size_t desc_at = rng.below(4) == 0 ? rng.below(count) : count;
  std::vector<LhaMember> members;
  const int level = static_cast<int>(rng.below(3));
  const char os = "AMU"[rng.below(3)];
  for (std::size_t i = 0; i <= count; ++i) {
    if (i == desc_at) {
      members.push_back(testing_support::packed_member("FILE_ID.DIZ", content.description(number), "-lh5-"));
    } else {
      const std::size_t kind = rng.below(10);
      const std::size_t size = content.size();
      const std::size_t pick = rng.below(20);
      const char *method = pick < 15 ? "-lh5-" : pick < 17 ? "-lh6-" : pick < 19 ? "-lh7-" : "-lh4-";
      const std::string name = "file" + std::to_string(i) + (kind < 6 ? ".txt" : ".exe");
      if (kind < 6) {
        members.push_back(testing_support::packed_member(name, content.text(size), method));
      } else if (kind < 9) {
        members.push_back(testing_support::packed_member(name, content.code(size), method));
      } else {
        members.push_back(testing_support::packed_member(name, content.random(size), "-lh0-"));
      }
    }
    members.back().level = level;
    members.back().os = os;
  }
  return testing_support::lha_archive(members);
}

bool write_uploads(const std::string &dir, unsigned count) {
  if ((mkdir((dir + "/lha").c_str(), 0755) != 0 && errno != EEXIST) ||
      (mkdir((dir + "/zip").c_str(), 0755) != 0 && errno != EEXIST)) {
    std::perror(dir.c_str());
    return false;
  }
  for (unsigned i = 0; i < count; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%04u", i);
    if (!write_bytes(dir + "/lha/" + number + ".lha", lha_upload(i))) return false;
    // The ZIP upload's files: zip packs them in run.sh.
    const std::string files = dir + "/zip/" + number;
    Content content(0x10000 + i);
    if ((mkdir(files.c_str(), 0755) != 0 && errno != EEXIST) ||
        !write_bytes(files + "/FILE_ID.DIZ", content.description(i)) ||
        !write_bytes(files + "/README.TXT", content.text(content.size())) ||
        !write_bytes(files + "/PROGRAM.EXE", content.code(4 * content.size()))) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s DIR [COUNT]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const unsigned count = argc == 3 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1000;
  const bool ok = write_archive(dir + "/big.dms", (256u << 20) / kTrackSize, true) &&
                  write_archive(dir + "/typical.dms", kTracksPerDisk, true) &&
                  write_archive(dir + "/forged.dms", (64u << 20) / kTrackSize, false, 1) &&
                  write_uploads(dir, count);
  return ok ? 0 : 1;
}
