// Text for machine-read reports: names, messages and descriptions are bytes
// of any kind, and a report carries them as valid UTF-8.
#pragma once

#include <string>
#include <string_view>

// True when bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// bytes as UTF-8, each maximal ill-formed part (the longest start of a
// well-formed sequence, or else one byte) replaced by U+FFFD, as Python's
// bytes.decode('utf-8', 'replace') does.
std::string utf8_or_replaced(std::string_view bytes);

// bytes in Base64 (RFC 4648, with padding).
std::string base64(std::string_view bytes);

// A JSON string literal, quotes included, holding utf8 (which must be valid
// UTF-8): quote, backslash and the control characters are escaped, every
// other character is written as it is.
std::string json_string(std::string_view utf8);

// Decodes bytes written in charset into UTF-8: ISO-8859-1 and CP437 from
// tables of their own, any other name through iconv. A byte the charset
// cannot decode gives U+FFFD. False when iconv knows no such charset, and for
// every other name where iconv's modules cannot be loaded.
bool decode_charset(std::string_view bytes, const char *charset, std::string &utf8);

// Whether charset names one of the two tables of our own: ISO-8859-1 (also
// LATIN1) or CP437 (also IBM437), in any case.
bool builtin_charset(const char *charset);

// The name a report gives charset: ISO-8859-1 or CP437 for every name of
// those two, else the name that iconv's alias table (the C library's
// gconv-modules files) maps it to, else the name itself; upper case either
// way, so that each charset has one spelling whatever the user typed.
std::string charset_name(const char *charset);

// Whether iconv can load its modules, which every other charset needs: they
// are shared libraries of the C library the program was built against, and
// a static program (one without an interpreter) cannot load them.
bool iconv_modules_loadable();
