// Fuzz target: what dizscan makes of bytes that it hands to others to
// decode. Every input goes through both:
// - the format table's look at a file's first bytes: each row's locate at
//   the start and anywhere, in the bytes alone and behind two stubs of a
//   self-extractor that differ in length only, then format_of_content and
//   format_it_looks_like;
// - the readers of the extractors' listings (extractors/listing.h): lsar's
//   JSON, 7zz's blocks and bsdtar's lines, and the description among the
//   members each gives.
// The invariants hold whatever the bytes: a mark found lies inside the
// bytes looked at, at 0 for a look at the start; a stub's length moves an
// archive found behind it and changes nothing else; the row named by
// content reads by content and finds its mark, the look-alike is another
// row whose mark starts the bytes, each the first such in the table; the
// listings number their members in order and give plain members' names as
// they stand in the listing; the description is the first plain member
// named FILE_ID.DIZ, in some case, at the root.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extractors/listing.h"
#include "formats/table.h"
#include "runtime/ascii.h"

namespace {

constexpr std::size_t npos = std::string_view::npos;

[[noreturn]] void fail(const char *what, const std::string &detail = {}) {
  std::fprintf(stderr, "fuzz_formats: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

void expect(bool holds, const char *what, const std::string &detail = {}) {
  if (!holds) fail(what, detail);
}

// A self-extractor's stub: "MZ" and filler that holds no format's mark,
// nor a part of one.
std::string stub(std::size_t size) { return "MZ" + std::string(size - 2, 'x'); }

// Where row finds an archive in bytes behind the stub, counted from the
// stub's end (a header may begin in the stub's last bytes), or nothing.
std::optional<long long> behind(const Format &row, const std::string &stubbed, std::size_t stub_size) {
  const std::size_t at = row.locate(stubbed, true);
  if (at == npos) return std::nullopt;
  expect(at < stubbed.size(), "a mark found behind a stub lies past the bytes", row.name);
  return static_cast<long long>(at) - static_cast<long long>(stub_size);
}

void check_marks(std::string_view head) {
  const std::string short_stubbed = stub(4096) + std::string(head), long_stubbed = stub(8192) + std::string(head);
  for (const Format *row = kFormats; row->name != nullptr; ++row) {
    const std::size_t at_start = row->locate(head, false), anywhere = row->locate(head, true);
    expect(at_start == 0 || at_start == npos, "a look at the start found a mark elsewhere", row->name);
    expect(anywhere == npos || anywhere < head.size(), "a mark found lies past the bytes", row->name);
    expect(row->starts(head) == (at_start == 0), "starts() differs from locate()", row->name);
    expect(behind(*row, short_stubbed, 4096) == behind(*row, long_stubbed, 8192),
           "the stub's length changed what was found behind it", row->name);
  }
  const Format *by_content = format_of_content(head);
  const Format *first_start = nullptr, *first_found = nullptr;
  std::size_t first_at = npos;
  for (const Format *row = kFormats; row->name != nullptr; ++row) {
    if (!row->read_by_content) continue;
    if (first_start == nullptr && row->starts(head)) first_start = row;
    if (const std::size_t at = row->locate(head, true); at < first_at) {
      first_found = row;
      first_at = at;
    }
  }
  expect(by_content == (first_start != nullptr ? first_start : first_found),
         "format_of_content named another row than the first that starts, or else is found first",
         by_content != nullptr ? by_content->name : "none");
  const Format *stubbed = format_of_content(short_stubbed);
  expect(stubbed == format_of_content(long_stubbed), "the stub's length changed the row named by content");
  expect(stubbed == nullptr || stubbed->read_by_content, "a row that goes by its name was named by content");
  for (const Format *named = kFormats; named->name != nullptr; ++named) {
    const Format *like = format_it_looks_like(head, *named), *want = nullptr;
    for (const Format *row = kFormats; row->name != nullptr && want == nullptr; ++row)
      if (row != named && row->starts(head)) want = row;
    expect(like == want, "format_it_looks_like named another row than the first other that starts", named->name);
  }
}

// The name of a member as the description's rule reads it: without the
// "./" before it.
std::string_view at_root(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  return name;
}

bool is_description(const Member &member) {
  const std::string name(at_root(member.name));
  return member.plain && name.size() == 11 && same_ignoring_case(name.c_str(), "FILE_ID.DIZ");
}

void check_members(const std::vector<Member> &members, const char *listing) {
  bool shadowed = false;
  const Member *found = description_member(members, &shadowed);
  // The first plain FILE_ID.DIZ whose exact name no other kind of member
  // has; passing one over is said.
  const Member *want = nullptr;
  bool passed_over = false;
  for (const Member &member : members) {
    if (want != nullptr || !is_description(member)) continue;
    const bool shared = std::any_of(members.begin(), members.end(),
                                    [&](const Member &other) { return !other.plain && other.name == member.name; });
    if (shared)
      passed_over = true;
    else
      want = &member;
  }
  expect(found == want, "description_member chose another member than the first plain FILE_ID.DIZ", listing);
  expect(shadowed == passed_over, "description_member said a plain FILE_ID.DIZ was passed over, or did not",
         listing);
  const std::uint64_t claimed = claimed_total(members);
  std::uint64_t total = 0;
  for (const Member &member : members) {
    expect(claimed >= member.size, "the claimed total is below a member's size", listing);
    total += member.size;
    if (total < member.size) {
      expect(claimed == UINT64_MAX, "a total past 64 bits is not the largest number", listing);
      return;
    }
  }
  expect(claimed == total, "the claimed total is not the sum of the sizes", listing);
}

void check_listings(std::string_view text) {
  if (const std::optional<std::vector<Member>> members = parse_lsar_listing(text)) check_members(*members, "lsar");
  const std::vector<Member> blocks = parse_7z_listing(text);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    expect(blocks[i].index == i, "a 7z member out of order");
    // A line "Path" alone starts a member without a name.
    if (blocks[i].plain && !blocks[i].name.empty())
      expect(text.find("Path = " + blocks[i].name) != npos, "a plain 7z member's name is not its path's",
             blocks[i].name);
  }
  check_members(blocks, "7z");
  const std::vector<Member> lines = parse_bsdtar_listing(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    expect(lines[i].index == i, "a tar member out of order");
    // A plain member's name ends its line: FILE_ID.DIZ in some case, with
    // any "./" before it.
    std::string_view name = lines[i].name;
    while (name.size() > 11 && name.starts_with("./")) name.remove_prefix(2);
    if (lines[i].plain)
      expect(text.find(" " + lines[i].name) != npos && name.size() == 11,
             "a plain tar member's name is not the end of its line", lines[i].name);
  }
  check_members(lines, "bsdtar");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  check_marks(bytes.substr(0, kHeadSize));
  check_listings(bytes);
  return 0;
}
