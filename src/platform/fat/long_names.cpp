/*
 * Rebuilds a long name from the slots stored ahead of a short entry, last part first. addPart
 * checks each slot against the sequence number and checksum it expects and puts its units in their
 * final place. Then takeNameFor or runnableFor compares the checksum with the short entry and uses
 * the name. Each of the two clears the state, so only one of them can be asked per entry.
 */
#include "platform/fat/long_names.h"

#include <cstddef>
#include <string_view>

#include "platform/unicode_text.h"

namespace kestan::fat {

namespace {

constexpr std::uint8_t longNameAttributes = 0x0F;
constexpr std::uint8_t lastPartFlag = 0x40;

// Where a slot keeps its thirteen units.
constexpr std::size_t unitOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

}  // namespace

std::uint8_t shortNameChecksum(const std::uint8_t* shortSlot) {
  // Each step rotates the 8-bit sum right by one and adds a byte, dropping the carry. For a name
  // starting "AB", 0x41 becomes 0xA0 when rotated, and adding 0x42 gives 0xE2.
  std::uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) {
    sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + shortSlot[i]);
  }
  return sum;
}

bool isLongNameSlot(const std::uint8_t* slot) {
  return slot[0] != 0x00 && slot[0] != 0xE5 && (slot[11] & 0x3F) == longNameAttributes;
}

void LongNameCollector::addPart(const std::uint8_t* slot) {
  const int sequence = slot[0] & 0x1F;
  if ((slot[0] & lastPartFlag) != 0) {
    // The first slot in storage holds the name's last part.
    if (sequence < 1 || sequence > maxParts) {
      // The mask lets through numbers up to 31, but units_ has room for 20 parts, so a larger
      // number must not reach the copy below.
      expected_ = 0;
      return;
    }
    parts_ = sequence;
    checksum_ = slot[13];
    complete_ = false;
  } else if (expected_ == 0 || sequence != expected_ || slot[13] != checksum_) {
    // Zero is tested by itself because a slot numbered 0 would otherwise match it and make the
    // base below negative.
    expected_ = 0;
    return;
  }
  // A 30-unit name comes as 0x43, 0x02, 0x01: the parts land at units 26, 13 and 0, while
  // expected_ goes 2, 1, -1.
  const std::size_t base = static_cast<std::size_t>(sequence - 1) * 13;
  for (std::size_t i = 0; i < 13; ++i) {
    const std::size_t at = unitOffsets[i];
    units_[base + i] = static_cast<char16_t>(slot[at] | (slot[at + 1] << 8));
  }
  expected_ = sequence - 1;
  complete_ = sequence == 1;
  if (complete_) expected_ = -1;  // gathered: only a short entry may follow
}

std::string LongNameCollector::takeNameFor(const std::uint8_t* shortSlot) {
  const bool whole = expected_ == -1 && complete_ && checksum_ == shortNameChecksum(shortSlot);
  expected_ = 0;
  complete_ = false;
  if (!whole) return std::string();
  std::string name;
  const std::size_t count = static_cast<std::size_t>(parts_) * 13;
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t unit = units_[i];
    if (unit == 0) break;  // the end of a name that does not fill its last part
    char32_t point = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count && units_[i + 1] >= 0xDC00 &&
        units_[i + 1] <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the second unit is then
      // skipped.
      point = 0x10000 + ((unit - 0xD800) << 10) + (units_[i + 1] - 0xDC00);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      point = invalidCodePoint;
    }
    if (isUnshownCodePoint(point) || point == '/' || point == '\\') {
      name += '?';
    } else {
      appendUtf8(name, point);
    }
  }
  return name;
}

int LongNameCollector::runnableFor(const std::uint8_t* shortSlot) {
  const bool whole = expected_ == -1 && complete_ && checksum_ == shortNameChecksum(shortSlot);
  expected_ = 0;
  complete_ = false;
  if (!whole) return -1;
  std::size_t length = 0;
  const std::size_t count = static_cast<std::size_t>(parts_) * 13;
  while (length < count && units_[length] != 0) ++length;
  // The extension: what follows the last dot, when it is three letters long.
  if (length < 4 || units_[length - 4] != u'.') return 0;
  // For "setup.exe" the length is 9 and the dot is at unit 5. Only ASCII letters are folded; any
  // other unit settles the answer as 0.
  char extension[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const char16_t unit = units_[length - 3 + i];
    if (unit >= u'a' && unit <= u'z') {
      extension[i] = static_cast<char>(unit - u'a' + 'A');
    } else if (unit >= u'A' && unit <= u'Z') {
      extension[i] = static_cast<char>(unit);
    } else {
      return 0;
    }
  }
  const std::string_view text(extension, 3);
  return text == "COM" || text == "EXE" || text == "BAT" ? 1 : 0;
}

}  // namespace kestan::fat
