/*
 * Converts code page 437 bytes to UTF-8 by looking each one up in a 256-entry table that is built
 * at compile time from the code points of the upper half. One overload returns the form of a
 * single byte; the other converts a whole buffer, copying plain runs in blocks and using the table
 * for the rest.
 */
#include "platform/cp437.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestan {

namespace {

// The Unicode code points of the bytes 0x80 to 0xFF of code page 437.
constexpr char16_t highHalf[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
};

// A char16_t needs at most three bytes here, so the fourth stays zero and only makes the size a
// fixed four for copying.
struct Utf8Form {
  char bytes[4] = {};
  std::size_t length = 0;
};

// 0x00C7 becomes C3 87, and 0x2500 becomes E2 94 80.
constexpr Utf8Form encode(char16_t point) {
  Utf8Form form;
  if (point < 0x80) {
    form.bytes[0] = static_cast<char>(point);
    form.length = 1;
  } else if (point < 0x800) {
    form.bytes[0] = static_cast<char>(0xC0 | (point >> 6));
    form.bytes[1] = static_cast<char>(0x80 | (point & 0x3F));
    form.length = 2;
  } else {
    form.bytes[0] = static_cast<char>(0xE0 | (point >> 12));
    form.bytes[1] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    form.bytes[2] = static_cast<char>(0x80 | (point & 0x3F));
    form.length = 3;
  }
  return form;
}

constexpr std::array<Utf8Form, 256> buildTable() {
  std::array<Utf8Form, 256> table{};
  for (std::size_t i = 0; i < 0x80; ++i) table[i] = encode(static_cast<char16_t>(i));
  // Byte 0xC4 takes highHalf[0x44], which is 0x2500.
  for (std::size_t i = 0; i < 0x80; ++i) table[0x80 + i] = encode(highHalf[i]);
  return table;
}

constexpr std::array<Utf8Form, 256> utf8Table = buildTable();

}  // namespace

// The view points into the static table, so it stays valid for the whole run. Byte 0 gives a view
// of length 1, not an empty one.
std::string_view cp437ToUtf8(unsigned char byte) {
  const Utf8Form& form = utf8Table[byte];
  return std::string_view(form.bytes, form.length);
}

std::size_t cp437ToUtf8(const char* text, std::size_t count, char* out) {
  char* const start = out;
  for (std::size_t i = 0; i < count; ++i) {
    // Runs of plain bytes are copied eight at a time.
    while (i + 8 <= count) {
      std::uint64_t word;
      std::memcpy(&word, text + i, 8);
      // A byte from 0x80 up has its top bit set. The block is then left to the table, which
      // converts one byte before blocks are tried again.
      if ((word & 0x8080808080808080ull) != 0) break;
      std::memcpy(out, &word, 8);
      out += 8;
      i += 8;
    }
    // The block loop may have used up the text, and text[count] must not be read.
    if (i == count) break;
    const Utf8Form& form = utf8Table[static_cast<unsigned char>(text[i])];
    // With three-byte forms throughout, the last copy starts at 3 * (count - 1) and ends at 3 *
    // count + 1, hence the extra byte of room.
    std::memcpy(out, form.bytes, 4);  // the form and a byte past it, overwritten next
    out += form.length;
  }
  return static_cast<std::size_t>(out - start);
}

}  // namespace kestan
