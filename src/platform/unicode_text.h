// UTF-8 text as the machines store names, and its code page 437 form for an output that shows
// code page 437.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestan {

// The code point that begins at text[position], with position moved past it; a byte that
// does not begin a well-formed sequence (a stray continuation byte, an overlong form, a
// surrogate, a cut sequence) gives invalidCodePoint and moves position one byte on.
inline constexpr char32_t invalidCodePoint = 0xFFFFFFFF;
char32_t nextCodePoint(std::string_view text, std::size_t& position);

// Whether point is shown as "?" wherever a name is shown: a C0 or C1 control character, DEL,
// or invalidCodePoint.
bool isUnshownCodePoint(char32_t point);

// Whether point is a character that shows nothing itself but changes how the text around it
// is shown or read: the bidirectional embeddings, overrides and isolates (U+202A-U+202E,
// U+2066-U+2069), the direction marks (U+200E, U+200F, U+061C) and the zero-width characters
// (U+200B-U+200D, U+2060, U+FEFF). A shown name gives "?" for each, so that what a reader sees
// is the order and the characters the name holds.
bool isInvisibleFormatting(char32_t point);

// The code page 437 byte of point (ASCII for itself), or -1 when code page 437 has none.
int cp437ByteOf(char32_t point);

// Appends point in UTF-8.
void appendUtf8(std::string& out, char32_t point);

// The UTF-8 form of a text of code page 437 bytes (a FAT short name): ASCII stays as it is,
// every byte from 0x80 up becomes its code page 437 character.
std::string utf8FromCp437(std::string_view text);

// The code page 437 form of a UTF-8 text: each character as its byte, "?" for one that code
// page 437 has not and for the unshown ones (see isUnshownCodePoint).
std::string cp437FromUtf8(std::string_view text);

// The UTF-8 text with every unshown character, every invisible formatting character and every
// byte outside a well-formed sequence made "?".
std::string shownUtf8(std::string_view text);

// A text of bytes in a character set not known here, with every byte that could drive a
// terminal made "?": C0 controls, DEL and the C1 range 0x80-0x9F.
std::string shownBytes(std::string_view text);

}  // namespace kestan
