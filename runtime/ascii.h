// Comparison of names that ignores the case of ASCII letters alone, as the
// names of archive members are compared.
#pragma once

// True when a and b are the same string but for the case of ASCII letters.
bool same_ignoring_case(const char *a, const char *b);
