/*
 * Compares two strings byte by byte, folding A to Z alone, whatever the locale.
 */
#include "runtime/ascii.h"

#include <cstddef>

namespace {

int ascii_lower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

}  // namespace

bool same_ignoring_case(const char *a, const char *b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (ascii_lower(static_cast<unsigned char>(*a)) != ascii_lower(static_cast<unsigned char>(*b))) return false;
  // True only when both strings ended together.
  return *a == *b;
}
