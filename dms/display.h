// Description display: the text of a description record on standard output
// and in "file_id.diz".
#pragma once

// Shows the description record whose header is in t_Track, with fd positioned
// at its first data byte: writes the data to "file_id.diz" in the current
// directory and to standard output. A record whose mode is not 0 shows
// nothing.
void print_desc(int fd);
