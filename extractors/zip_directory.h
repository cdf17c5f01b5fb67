// A look at a ZIP archive's central directory, read by dizscan itself, to
// learn before unzip runs whether a member named FILE_ID.DIZ is a symbolic
// link (whose target unzip would print as its bytes). Only a directory that
// reads cleanly and plainly answers; anything else (ZIP64, a split archive,
// a directory that does not add up, one too large to read at once) leaves
// the question to unzip's own listing.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The members at the root named FILE_ID.DIZ in any case, in the
// directory's order, when none of them is a link and the directory read
// cleanly; nothing otherwise.
std::optional<std::vector<std::string>> plain_descriptions(int fd);
