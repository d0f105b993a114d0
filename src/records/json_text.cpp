#include "records/json_text.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/cp437.h"

namespace kestan {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendUnit(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hexDigits[(unit >> shift) & 0xF];
}

// A \u escape, or two for a character beyond the basic plane.
void appendEscape(std::string& out, std::uint32_t codePoint) {
  if (codePoint < 0x10000) {
    appendUnit(out, codePoint);
    return;
  }
  codePoint -= 0x10000;
  appendUnit(out, 0xD800 + (codePoint >> 10));
  appendUnit(out, 0xDC00 + (codePoint & 0x3FF));
}

// Appends an ASCII byte, escaped as JSON needs.
void appendAscii(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        appendEscape(out, static_cast<unsigned char>(c));
      } else {
        out += c;
      }
  }
}

// Whether an ASCII byte goes into a JSON string as it is.
bool isPlain(unsigned char byte) {
  return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\';
}

constexpr std::uint64_t everyByte = 0x0101010101010101ull;
constexpr std::uint64_t highBits = 0x8080808080808080ull;

// A mark (0x80) in each byte of word that is below limit (at most 0x80). The lowest mark is
// exact; above it a borrow may mark bytes that are not.
constexpr std::uint64_t bytesBelow(std::uint64_t word, unsigned limit) {
  return (word - everyByte * limit) & ~word & highBits;
}

// A mark in each byte of word that is value, exact as above.
constexpr std::uint64_t bytesEqual(std::uint64_t word, unsigned value) {
  return bytesBelow(word ^ (everyByte * value), 1);
}

// A mark in each byte of word that does not go into a JSON string as it is, the lowest exact.
constexpr std::uint64_t bytesNotPlain(std::uint64_t word) {
  return (word & highBits) | bytesBelow(word, 0x20) | bytesEqual(word, 0x7F) |
         bytesEqual(word, '"') | bytesEqual(word, '\\');
}

// The bytes from position from on that go into a JSON string as they are: eight at a time,
// the run's end found inside the word where it stops (a path's backslashes stop it often).
std::size_t plainRun(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + end, 8);
    const std::uint64_t marks = bytesNotPlain(word);
    if (marks == 0) {
      end += 8;
      continue;
    }
    if constexpr (std::endian::native == std::endian::little) {
      return end - from + static_cast<std::size_t>(__builtin_ctzll(marks) / 8);
    }
    break;
  }
  while (end < text.size() && isPlain(static_cast<unsigned char>(text[end]))) ++end;
  return end - from;
}

// The code point of a UTF-8 string of one character.
std::uint32_t codePointOf(std::string_view utf8) {
  const auto first = static_cast<unsigned char>(utf8[0]);
  if (utf8.size() == 1) return first;
  std::uint32_t value = first & (0xFF >> (utf8.size() + 1));
  for (std::size_t i = 1; i < utf8.size(); ++i) {
    value = (value << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
  }
  return value;
}

// The length of the well-formed UTF-8 sequence at the start of text, or 0.
std::size_t sequenceLength(std::string_view text) {
  const auto first = static_cast<unsigned char>(text[0]);
  std::size_t length;
  std::uint32_t lowest;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
    lowest = 0x80;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    lowest = 0x800;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    lowest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0;
  }
  const std::uint32_t value = codePointOf(text.substr(0, length));
  if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

void appendDosString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain text goes in a run at a time.
    if (const std::size_t run = plainRun(text, i); run != 0) {
      out.append(text.data() + i, run);
      i += run;
      if (i == text.size()) break;
    }
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      appendAscii(out, c);
    } else {
      appendEscape(out, codePointOf(cp437ToUtf8(byte)));
    }
  }
  out += '"';
}

void appendHostString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t run = plainRun(text, i); run != 0) {
      out.append(text.data() + i, run);
      i += run;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      appendAscii(out, text[i]);
      ++i;
      continue;
    }
    const std::size_t length = sequenceLength(text.substr(i));
    if (length != 0) {
      appendEscape(out, codePointOf(text.substr(i, length)));
      i += length;
    } else {
      appendEscape(out, codePointOf(cp437ToUtf8(byte)));
      ++i;
    }
  }
  out += '"';
}

bool isWellFormedUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // ASCII eight bytes at a time.
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = sequenceLength(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void appendHexString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += hexDigits[byte >> 4];
    out += hexDigits[byte & 0xF];
  }
  out += '"';
}

}  // namespace kestan
