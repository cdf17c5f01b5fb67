#include "formats/table.h"

#include "runtime/suffix.h"

namespace {

bool carries_dms(std::string_view head, bool) { return head.starts_with("DMS!"); }

// A level 0, 1 or 2 header: its method, "-lh5-", "-lzs-" and the like, from
// offset 2.
bool carries_lha(std::string_view head, bool) {
  return head.size() >= 7 && head[2] == '-' && head[3] == 'l' && (head[4] == 'h' || head[4] == 'z') && head[6] == '-';
}

// A local header, or the end record of an archive without members; behind
// a stub, the first local header.
bool carries_zip(std::string_view head, bool anywhere) {
  using namespace std::string_view_literals;
  if (head.starts_with("PK\x03\x04"sv) || head.starts_with("PK\x05\x06"sv)) return true;
  return anywhere && head.find("PK\x03\x04"sv) != std::string_view::npos;
}

}  // namespace

// Amiga boards wrote ISO-8859-1 (DMS, LHA), PC boards CP437 (ZIP).
const Format kFormats[] = {
    {"dms", {".dms"}, "ISO-8859-1", Reader::kDms, "a DMS archive", carries_dms, false},
    {"lha", {".lha", ".lzh"}, "ISO-8859-1", Reader::kLha, "an LHA archive", carries_lha, true},
    {"zip", {".zip"}, "CP437", Reader::kExtractor, "a ZIP archive", carries_zip, true},
    {},
};

const Format *format_of(const char *name) {
  for (const Format *format = kFormats; format->name != nullptr; ++format)
    for (const char *suffix : format->suffixes)
      if (suffix != nullptr && cmptail(name, suffix)) return format;
  return nullptr;
}

const Format *format_of_content(std::string_view head) {
  // At the start first, so that an archive that holds another's bytes is
  // read as what it is.
  for (const bool anywhere : {false, true})
    for (const Format *format = kFormats; format->name != nullptr; ++format)
      if (format->read_by_content && format->carries(head, anywhere)) return format;
  return nullptr;
}

const Format *format_it_looks_like(std::string_view head, const Format &named_by) {
  for (const Format *format = kFormats; format->name != nullptr; ++format)
    if (format != &named_by && format->carries(head, false)) return format;
  return nullptr;
}

std::string suffix_list() {
  std::string list;
  for (const Format *format = kFormats; format->name != nullptr; ++format)
    for (const char *suffix : format->suffixes) {
      if (suffix == nullptr) continue;
      if (!list.empty()) list += ' ';
      list += '*';
      list += suffix;
    }
  return list;
}
