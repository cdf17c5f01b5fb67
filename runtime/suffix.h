// File-name tests shared by the dispatch and the listers.
#pragma once

// 1 when name is at least as long as suffix and ends in it, ignoring ASCII
// case; else 0.
int cmptail(const char *name, const char *suffix);
