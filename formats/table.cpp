#include "formats/table.h"

#include "runtime/suffix.h"

// Amiga boards wrote ISO-8859-1 (DMS, LHA), PC boards CP437 (ZIP).
const Format kFormats[] = {
    {"dms", {".dms"}, "ISO-8859-1", Reader::kDms},
    {"lha", {".lha", ".lzh"}, "ISO-8859-1", Reader::kLha},
    {"zip", {".zip"}, "CP437", Reader::kExtractor},
    {},
};

const Format *format_of(const char *name) {
  for (const Format *format = kFormats; format->name != nullptr; ++format)
    for (const char *suffix : format->suffixes)
      if (suffix != nullptr && cmptail(name, suffix)) return format;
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
