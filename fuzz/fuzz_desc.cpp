// Fuzz target: description entry (-a) through the driver, with standard
// input chosen by the fuzzer. The input is laid out as
//
//   bytes 0-1   N, big-endian: the length of the standard input part
//   next N      standard input (fewer when the input ends before)
//   the rest    the archive
//
// An archive that verifies and has no description record must get exactly
// the record the dialogue should have made of that standard input, written
// where its last whole record ends, and verify again; the dialogue's output
// must be exact. Any other archive must stay byte-identical: one that fails
// the check gives the check's messages, one with a description has it shown
// as a run without options would, and nothing is asked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "dms/check.h"
#include "dms/format.h"
#include "fuzz/fuzz_common.h"
#include "runtime/options.h"
#include "runtime/report.h"

namespace {

// The text the dialogue collects from input, and how many prompts it shows.
struct Dialogue {
  std::string text;
  int lines = 0;
  int prompts = 0;
};

// Reads input as the dialogue must: each read takes characters through the
// first newline, at most 254; the bytes from a NUL byte on do not count; an
// empty line or the end of input ends the text; a line of 44 or more
// characters (its newline not counted) keeps its first 44 and one newline; at
// most 15 lines.
Dialogue expect_dialogue(std::string_view input) {
  Dialogue d;
  std::size_t at = 0;
  while (d.lines < 15) {
    ++d.prompts;
    if (at == input.size()) break;
    std::size_t end = at;
    while (end < input.size() && end - at < 254)
      if (input[end++] == '\n') break;
    std::string_view line = input.substr(at, end - at);
    at = end;
    line = line.substr(0, line.find('\0'));
    if (line.empty() || line[0] == '\n') break;
    const std::size_t width = line.size() - (line.back() == '\n' ? 1 : 0);
    if (width >= 44) {
      d.text.append(line.substr(0, 44));
      d.text += '\n';
    } else {
      d.text.append(line);
    }
    ++d.lines;
  }
  return d;
}

std::string two_digits(int n) { return {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)}; }

// Everything the dialogue prints on standard output when the append works.
std::string dialogue_output(const std::string &path, const Dialogue &d) {
  std::string out = "Please enter file_id.diz description for file '" + path +
                    "'...\nFinish with a blank line, you can enter up to 15 lines\n\n"
                    "[00][---------+---------+---------+---------+----]\n";
  for (int i = 1; i <= d.prompts; ++i) out += "[" + two_digits(i) + "]:";
  return out + "\n[" + two_digits(d.lines) + "] lines entered, packing desc...done.\r\n";
}

void put16(std::string &out, std::size_t at, unsigned value) {
  out[at] = static_cast<char>(value >> 8 & 0xFF);
  out[at + 1] = static_cast<char>(value & 0xFF);
}

// A description record of text, stored plainly: its header holds the 16-bit
// byte sum in bytes 14-15 and both CRCs, computed by the tests' own CRC.
std::string desc_record(const std::string &text) {
  const auto length = static_cast<std::uint32_t>(text.size());
  unsigned sum = 0;
  for (const char c : text) sum += static_cast<unsigned char>(c);
  std::string header(kTrackHeaderSize, '\0');
  put16(header, 0, 0x5452);
  put16(header, 2, 80);
  put16(header, 4, length >> 16);
  put16(header, 6, length & 0xFFFF);
  put16(header, 8, length & 0xFFFF);
  put16(header, 10, length & 0xFFFF);
  put16(header, 14, sum & 0xFFFF);
  put16(header, 16, testing_support::reference_crc(text));
  put16(header, 18, testing_support::reference_crc(std::string_view(header).substr(0, 18)));
  return header + text;
}

// Writes input to the scratch file "stdin" and reopens standard input on it.
void feed_stdin(const std::uint8_t *input, std::size_t size) {
  const std::string path = fuzz::write_scratch("stdin", input, size);
  if (std::freopen(path.c_str(), "r", stdin) == nullptr) {
    std::perror("fuzz: freopen stdin");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::size_t head = size < 2 ? size : 2;
  const std::size_t claimed = size < 2 ? 0 : std::size_t{data[0]} << 8 | data[1];
  const std::size_t input_size = std::min(claimed, size - head);
  const std::uint8_t *input = data + head;
  const std::uint8_t *archive = input + input_size;
  const std::size_t archive_size = size - head - input_size;

  fuzz::Iteration iteration;
  feed_stdin(input, input_size);
  const std::string path = fuzz::write_scratch("fuzz.dms", archive, archive_size);
  iteration.enter_scratch_dir();
  int status = 0;
  const std::string out = fuzz::run_driver(path, Options{.ask_for_desc = true}, status);

  const fuzz::Expected want = fuzz::expect_check(archive, archive_size);
  if (!want.verdict) {
    fuzz::expect_rejected(want, iteration.messages(), out, status, archive, archive_size);
    return 0;
  }
  fuzz::expect_equal("messages", "", iteration.messages());
  fuzz::expect_equal("exit status", "0", std::to_string(status));
  const std::optional<std::string> saved = fuzz::read_scratch("file_id.diz");
  const std::string_view archive_bytes(reinterpret_cast<const char *>(archive), archive_size);
  if (const testing_support::WalkedRecord *desc = testing_support::first_numbered(want.records, kDescTrack)) {
    // Shown as usual, when stored plainly; nothing asked, nothing changed.
    std::optional<std::string> shown;
    if (desc->mode == 0) shown.emplace(testing_support::record_data(archive_bytes, *desc));
    fuzz::expect_equal("standard output", shown.value_or(""), out);
    fuzz::expect_equal("file_id.diz", shown.value_or("(none)"), saved.value_or("(none)"));
    fuzz::expect_unchanged("fuzz.dms", archive, archive_size);
    return 0;
  }

  const Dialogue d =
      expect_dialogue(std::string_view(reinterpret_cast<const char *>(input), input_size));
  fuzz::expect_equal("standard output", dialogue_output(path, d), out);
  fuzz::expect_equal("file_id.diz", "(none)", saved.value_or("(none)"));
  const std::string result = fuzz::read_scratch("fuzz.dms").value_or("(deleted)");
  const std::string expected =
      std::string(archive_bytes.substr(0, want.records_end)) + desc_record(d.text);
  fuzz::expect_equal("archive with its description", expected, result);
  // The appended archive must verify, with the new record last.
  fuzz::expect_equal("verdict on the result", "1", std::to_string(check_dms(path.c_str())));
  fuzz::expect_equal("messages", "", iteration.messages());
  return 0;
}
