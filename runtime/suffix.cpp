/*
 * Compares names byte by byte with only A to Z folded, whatever the locale, and tests a suffix by
 * comparing the name's tail.
 */
#include "runtime/suffix.h"

#include <cstddef>
#include <cstring>

namespace {

int ascii_lower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

}  // namespace

bool same_ignoring_case(const char *a, const char *b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (ascii_lower(static_cast<unsigned char>(*a)) != ascii_lower(static_cast<unsigned char>(*b))) return false;
  // At least one string has ended here, so they match only if both have.
  return *a == *b;
}

int cmptail(const char *name, const char *suffix) {
  const std::size_t name_len = std::strlen(name);
  const std::size_t suffix_len = std::strlen(suffix);
  if (name_len < suffix_len) return 0;
  return same_ignoring_case(name + (name_len - suffix_len), suffix) ? 1 : 0;
}
