// What the extractors' listings say of an archive's members: lsar's JSON,
// 7-Zip's technical listing and bsdtar's long one, read into one shape,
// and the member among them that is the description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Member {
  std::string name;  // its path in the archive, as the listing gives it
  std::uint64_t index = 0;  // its place in the archive, which unar extracts by
  std::uint64_t size = 0;   // the bytes it claims to hold
  // A plain file: not a directory, nor a symbolic or hard link (whose
  // target an extractor would give as its bytes, or follow), nor a device.
  bool plain = true;
  bool encrypted = false;  // its data encrypted, as the listing says
};

// The members of lsar -j's listing (or -ja's, all in ASCII), or nothing when
// it is no listing or says that the archive could not be read
// ("lsarError").
std::optional<std::vector<Member>> parse_lsar_listing(std::string_view json);

// The members of 7zz l -slt -ba's listing: blocks of "Key = value" lines,
// one a member, a blank line between them.
std::vector<Member> parse_7z_listing(std::string_view text);

// The members of bsdtar -tv's listing, one a line as ls -l shows a file:
// the type is the first letter; the name ends the line ("NAME -> TARGET"
// for a symbolic link, "NAME link to TARGET" for a hard link). Only the
// names of members named FILE_ID.DIZ, which the listing was asked for, are
// read: the line's last 11 bytes.
std::vector<Member> parse_bsdtar_listing(std::string_view text);

// The description among members: the first plain file at the archive's root
// named FILE_ID.DIZ in any ASCII case ("./" before it still at the root);
// null when there is none. A plain file that has the exact name of a link
// or other member that is no plain file is passed over too: an extractor
// asked for it by name would give both, or the other alone; shadowed, when
// given, then says so.
const Member *description_member(const std::vector<Member> &members, bool *shadowed = nullptr);

// The sum of the sizes the members claim, at most UINT64_MAX.
std::uint64_t claimed_total(const std::vector<Member> &members);
