// File-name tests shared by the dispatch and the listers.
#pragma once

// True when a and b are the same string but for the case of ASCII letters.
bool same_ignoring_case(const char *a, const char *b);

// 1 when name is at least as long as suffix and ends in it, ignoring ASCII
// case; else 0.
int cmptail(const char *name, const char *suffix);
