// Command line and file dispatch.
#pragma once

// The whole run: reads the options into the settings, then handles each file
// name in order. Returns the exit status of an ordinary run; the usage text
// and test mode end the process themselves.
int cli_main(int argc, char **argv);

// Prints the usage text on text and ends the process with status 1.
[[noreturn]] void usage(char **argv);

// Dispatches one existing file by its suffix.
void do_file(const char *name);
