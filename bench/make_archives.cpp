// Writes the archives that bench/run.sh measures, into the directory given:
//
//   big.dms      256 MiB of 11 KiB tracks (numbers 0..79 over and over), then
//                a description record
//   typical.dms  one floppy: tracks 0..79 of 11 KiB, then a description
//   forged.dms   64 MiB of 11 KiB tracks whose second track claims a length of
//                0xFFFFFFF0 bytes (its header CRC matches the claim)
//
// Track data is pseudo-random and stored plainly (mode 0), with every CRC
// and checksum right, so that xdms accepts the archives as well.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "checksum/crc16.h"
#include "dms/format.h"
#include "io/fd.h"

#include <fcntl.h>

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

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const bool ok = write_archive(dir + "/big.dms", (256u << 20) / kTrackSize, true) &&
                  write_archive(dir + "/typical.dms", kTracksPerDisk, true) &&
                  write_archive(dir + "/forged.dms", (64u << 20) / kTrackSize, false, 1);
  return ok ? 0 : 1;
}
