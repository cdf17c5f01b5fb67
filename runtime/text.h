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
// cannot decode gives U+FFFD. False when iconv knows no such charset.
bool decode_charset(std::string_view bytes, const char *charset, std::string &utf8);
