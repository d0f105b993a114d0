/*
 * Decodes and encodes UTF-8 and converts it to and from code page 437 for display. cp437FromUtf8
 * and shownUtf8 walk a text with nextCodePoint, which moves their position on, and screen each
 * point before cp437ByteOf or appendUtf8 writes it. The table behind cp437ByteOf is decoded from
 * cp437ToUtf8's own output, so both directions follow one mapping.
 */
#include "platform/unicode_text.h"

#include <array>

#include "platform/cp437.h"
#include "platform/dos_services.h"

namespace kestan {

namespace {

// The code points of code page 437's upper half, from its UTF-8 forms.
const std::array<char32_t, 128>& highHalfPoints() {
  // Built on the first call and kept for the life of the program; entry i holds the character of
  // byte 0x80 + i.
  static const std::array<char32_t, 128> points = [] {
    std::array<char32_t, 128> table{};
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
      const std::string_view form = cp437ToUtf8(static_cast<unsigned char>(byte));
      std::size_t position = 0;
      table[byte - 0x80] = nextCodePoint(form, position);
    }
    return table;
  }();
  return points;
}

}  // namespace

// The lead byte gives the length and the top bits, and each continuation byte adds six more: E2 82
// AC starts as 2, becomes 0x82, then 0x20AC. The caller must pass a position inside the text,
// since the lead is read unchecked.
char32_t nextCodePoint(std::string_view text, std::size_t& position) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(position);
  std::size_t length = 0;
  char32_t point = 0;
  char32_t lowest = 0;
  if (lead < 0x80) {
    ++position;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1F;
    lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0F;
    lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07;
    lowest = 0x10000;
  } else {
    ++position;
    return invalidCodePoint;
  }
  // Must come before the loop, which reads up to length - 1 bytes past the lead.
  if (position + length > text.size()) {
    ++position;
    return invalidCodePoint;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(position + i);
    if ((next & 0xC0) != 0x80) {
      // Only the lead is skipped, so the byte that broke the sequence is tried as a lead itself:
      // C3 41 gives invalidCodePoint, then "A".
      ++position;
      return invalidCodePoint;
    }
    point = (point << 6) | (next & 0x3F);
  }
  // The lead ranges alone let some bad forms through: E0 80 AF decodes to 0x2F, below the 0x800
  // that three bytes must reach, and ED A0 80 to the surrogate 0xD800.
  if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
    ++position;
    return invalidCodePoint;
  }
  position += length;
  return point;
}

bool isUnshownCodePoint(char32_t point) {
  return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == invalidCodePoint;
}

bool isInvisibleFormatting(char32_t point) {
  return (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069) ||
         point == 0x200E || point == 0x200F || point == 0x061C ||
         (point >= 0x200B && point <= 0x200D) || point == 0x2060 || point == 0xFEFF;
}

int cp437ByteOf(char32_t point) {
  if (point < 0x80) return static_cast<int>(point);
  const std::array<char32_t, 128>& points = highHalfPoints();
  for (int i = 0; i < 128; ++i) {
    if (points[i] == point) return 0x80 + i;
  }
  return -1;
}

void appendUtf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

std::string utf8FromCp437(std::string_view text) {
  std::string out;
  for (char c : text) out += cp437ToUtf8(static_cast<unsigned char>(c));
  return out;
}

std::string cp437FromUtf8(std::string_view text) {
  std::string out;
  for (std::size_t position = 0; position < text.size();) {
    const char32_t point = nextCodePoint(text, position);
    // The screening comes first because cp437ByteOf returns control characters below 0x20 as their
    // own byte, which would then reach the output.
    const int byte = isUnshownCodePoint(point) ? -1 : cp437ByteOf(point);
    out += byte < 0 ? '?' : static_cast<char>(byte);
  }
  return out;
}

std::string shownUtf8(std::string_view text) {
  std::string out;
  for (std::size_t position = 0; position < text.size();) {
    const char32_t point = nextCodePoint(text, position);
    if (isUnshownCodePoint(point) || isInvisibleFormatting(point)) {
      out += '?';
    } else {
      appendUtf8(out, point);
    }
  }
  return out;
}

std::string shownBytes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    // Tests bytes, not characters, so the length never changes, but a UTF-8 continuation byte from
    // 0x80 to 0x9F also becomes "?".
    if (byte < 0x20 || (byte >= 0x7F && byte <= 0x9F)) c = '?';
  }
  return out;
}

// Returns the number of code page 437 bytes written, not the UTF-8 length: a three-byte character
// counts as one. Null writes nothing and gives 0.
int DosServices::writeUnicode(const char* text) {
  if (text == nullptr) return 0;
  const std::string shown = cp437FromUtf8(text);
  for (char c : shown) writeChar(c);
  return static_cast<int>(shown.size());
}

}  // namespace kestan
