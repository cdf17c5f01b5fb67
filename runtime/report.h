// Reporting: every message and system error report goes through these.
//
// Program messages go to text (standard output, or standard error with -s);
// system error reports go to standard error, as perror prints them: a prefix,
// a colon and a space, the text for errno, and a newline. Each helper reads
// errno on entry and leaves it as it was, so a caller may report and then
// still act on the error.
//
// Results of internal helpers throughout are bool, true when the step
// worked; the functions the program's design names by their own result keep
// it (check_dms 1/0, dizpack 0/1, cmptail 1/0).
#pragma once

// A printf-style message on text.
[[gnu::format(printf, 1, 2)]] void msg(const char *format, ...);

// A printf-style message on standard error.
[[gnu::format(printf, 1, 2)]] void err_msg(const char *format, ...);

// System error report with a fixed prefix; an empty prefix gives the error's
// text and the newline alone.
void sys_error(const char *prefix);

// System error report whose prefix is a printf-style message.
[[gnu::format(printf, 1, 2)]] void sys_errorf(const char *format, ...);

// The same for the error number error instead of errno.
[[gnu::format(printf, 2, 3)]] void error_reportf(int error, const char *format, ...);

// A printf-style message on text, then the error's text and a newline alone
// on standard error: the message says what failed, the second stream why.
// text is flushed in between, so on a terminal the two come in that order.
[[gnu::format(printf, 1, 2)]] void msg_sys_error(const char *format, ...);

// Flushes standard output. On failure prints the system error report "Failed
// to write to standard output", marks the run failed and returns false.
bool flush_stdout();
