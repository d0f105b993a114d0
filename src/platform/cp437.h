// Code page 437, the character set of the report's tree drawing, shown on a UTF-8 terminal.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestan {

// The UTF-8 form of byte as a code page 437 character: bytes below 0x80 stand for themselves
// (controls included, so newlines, carriage returns and form feeds pass unchanged); every byte
// from 0x80 up becomes its code page 437 character, the box-drawing bytes the same box-drawing
// characters.
std::string_view cp437ToUtf8(unsigned char byte);
// The UTF-8 form of count bytes of text into out, which must have room for 3 * count + 1
// bytes (one byte past the converted text may be written); returns the bytes converted.
std::size_t cp437ToUtf8(const char* text, std::size_t count, char* out);

}  // namespace kestan
