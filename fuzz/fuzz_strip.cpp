// Fuzz target: banner stripping (-r) through the driver, on a copy of the
// fuzzer's bytes in the scratch directory, where the stripped copy is made
// beside it (TMPDIR names a directory of its own, for a copy that cannot be
// made there). An archive that fails the check must give the check's
// messages and stay as it was. One that passes must give the summary line an
// independent walk of its records gives; when that walk says a rewrite is
// due, the archive must hold exactly the stripped bytes, keep its inode and
// verify again; otherwise it must be byte-identical. No temporary file may be
// left behind, in either place.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dms/check.h"
#include "dms/format.h"
#include "fuzz/fuzz_common.h"
#include "runtime/options.h"
#include "runtime/report.h"

namespace {

// What stripping must make of an archive that passed the check.
struct Stripped {
  int head = 0;  // banners before any kept track
  int tail = 0;  // banners after one
  int zero = 0;  // every track-0 record
  std::string bytes;

  bool rewritten() const { return head > 0 || tail > 0 || zero > 1; }
  std::string summary() const {
    return "Stripped " + std::to_string(head) + " head, " + std::to_string(tail) + " tail and " +
           std::to_string(zero > 0 ? zero - 1 : 0) + " track banners\n";
  }
};

// The signature, the disk header, the last track-0 record met before the
// first ordinary track, and every record 1 to 99, in file order.
Stripped expect_strip(const std::uint8_t *data, std::size_t size, const fuzz::Expected &want) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  Stripped s;
  s.bytes.assign(bytes.substr(0, kFirstTrackOffset));
  bool kept_zero = false, kept_track = false;
  for (const testing_support::WalkedRecord &r : want.records) {
    const std::string_view record = testing_support::whole_record(bytes, r);
    if (r.number == 0) {
      ++s.zero;
      if (!kept_track) {
        // Replaces an earlier track-0 record, the only record kept so far.
        if (kept_zero) s.bytes.resize(kFirstTrackOffset);
        s.bytes += record;
        kept_zero = true;
      }
    } else if (r.number <= 99) {
      s.bytes += record;
      kept_track = true;
    } else if (r.number == 0xFFFF) {
      ++(kept_zero || kept_track ? s.tail : s.head);
    }
  }
  return s;
}

ino_t inode_of(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) fuzz::fail("stat of the archive", "0", "-1");
  return st.st_ino;
}

// The directory that holds stripping's temporary file, as TMPDIR names it.
const std::string &temp_dir() {
  static const std::string dir = [] {
    std::string path = fuzz::scratch_subdir("tmp");
    if (setenv("TMPDIR", path.c_str(), 1) != 0) std::abort();
    return path;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string &tmp = temp_dir();
  fuzz::Iteration iteration;
  const std::string path = fuzz::write_scratch("fuzz.dms", data, size);
  const ino_t inode = inode_of(path);
  int status = 0;
  const std::string out = fuzz::run_driver(path, Options{.strip_banners = true}, status);

  const fuzz::Expected want = fuzz::expect_check(data, size);
  if (!want.verdict) {
    fuzz::expect_rejected(want, iteration.messages(), out, status, data, size);
  } else {
    const Stripped s = expect_strip(data, size, want);
    fuzz::expect_equal("messages", "", iteration.messages());
    fuzz::expect_equal("exit status", "0", std::to_string(status));
    fuzz::expect_equal("standard output", s.summary(), out);
    if (s.rewritten()) {
      fuzz::expect_equal("stripped archive", s.bytes, fuzz::read_scratch("fuzz.dms").value_or("(deleted)"));
      fuzz::expect_equal("inode kept", "yes", inode_of(path) == inode ? "yes" : "no");
      // A rewrite that passed must verify.
      fuzz::expect_equal("verdict on the stripped archive", "1", std::to_string(check_dms(path.c_str())));
      fuzz::expect_equal("messages", "", iteration.messages());
    } else {
      fuzz::expect_unchanged("fuzz.dms", data, size);
    }
  }
  const auto left = fuzz::dir_entries(tmp);
  if (!left.empty()) fuzz::fail("temporary directory", "(empty)", left.front());
  for (const std::string &name : fuzz::dir_entries(path.substr(0, path.rfind('/'))))
    if (name.find(".dizscan-") != std::string::npos) fuzz::fail("beside the archive", "(no stripped copy)", name);
  return 0;
}
