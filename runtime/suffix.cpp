#include "runtime/suffix.h"

#include <cstddef>
#include <cstring>

namespace {

int ascii_lower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

}  // namespace

int cmptail(const char *name, const char *suffix) {
  const std::size_t name_len = std::strlen(name);
  const std::size_t suffix_len = std::strlen(suffix);
  if (name_len < suffix_len) return 0;
  const char *tail = name + (name_len - suffix_len);
  for (std::size_t i = 0; i < suffix_len; ++i) {
    if (ascii_lower(static_cast<unsigned char>(tail[i])) !=
        ascii_lower(static_cast<unsigned char>(suffix[i])))
      return 0;
  }
  return 1;
}
