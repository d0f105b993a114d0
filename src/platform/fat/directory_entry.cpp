#include "platform/fat/directory_entry.h"

#include <array>

#include "platform/dos_path.h"
#include "platform/image/image_source.h"

namespace kestan::fat {

namespace {

using image::read16;
using image::read32;

// What a stored name's byte is: a character names may hold (0), a path separator, or a
// character a DOS name cannot hold: a control byte, 0x7F, a blank, or one of the characters
// that separate names, patterns and lists.
constexpr unsigned separatorKind = 1;
constexpr unsigned replacedKind = 2;
constexpr auto characterKinds = [] {
  std::array<std::uint8_t, 256> kinds{};
  for (int c = 0; c < 0x20; ++c) kinds[c] = replacedKind;
  kinds[0x7F] = replacedKind;
  for (const char* p = " \"*+,.:;<=>?[]|"; *p != '\0'; ++p) {
    kinds[static_cast<unsigned char>(*p)] = replacedKind;
  }
  kinds['\\'] = separatorKind;
  kinds['/'] = separatorKind;
  return kinds;
}();

// Each byte of a stored name as the decoded name shows it: letters folded to upper case.
constexpr auto foldedBytes = [] {
  std::array<char, 256> folded{};
  for (int c = 0; c < 256; ++c) folded[c] = foldUpper(static_cast<char>(c));
  return folded;
}();

// How many of the n bytes at p are left when the blanks at their end are dropped.
int lengthWithoutTrailingBlanks(const std::uint8_t* p, int n) {
  while (n > 0 && p[n - 1] == ' ') --n;
  return n;
}

}  // namespace

EntryKind decodeEntry(const std::uint8_t* slot, FatType type, DirectoryEntry& entry) {
  const std::uint8_t first = slot[0];
  if (first == 0x00) return EntryKind::EndOfDirectory;
  if (first == 0xE5) return EntryKind::Skipped;
  const std::uint8_t attributes = slot[11];
  // Long-name parts carry the volume-label bit too.
  if ((attributes & attrVolumeLabel) != 0) return EntryKind::Skipped;

  const int baseLength = lengthWithoutTrailingBlanks(slot, 8);
  if (baseLength == 0) return EntryKind::Skipped;
  const int extensionLength = lengthWithoutTrailingBlanks(slot + 8, 3);

  // The dot entries keep their dots; in every other name a dot is a character to replace.
  const bool dotEntry = first == '.' && extensionLength == 0 &&
                        (baseLength == 1 || (baseLength == 2 && slot[1] == '.'));
  char* const name = entry.name;
  // A first byte 0x05 stands for 0xE5.
  const std::uint8_t lead = first == 0x05 ? 0xE5 : first;
  unsigned kinds = characterKinds[lead];  // the kinds of the name's characters, or-ed together
  name[0] = foldedBytes[lead];
  for (int i = 1; i < baseLength; ++i) {
    kinds |= characterKinds[slot[i]];
    name[i] = foldedBytes[slot[i]];
  }
  std::size_t out = static_cast<std::size_t>(baseLength);
  if (extensionLength > 0) {
    name[out++] = '.';
    for (int i = 0; i < extensionLength; ++i) {
      kinds |= characterKinds[slot[8 + i]];
      name[out++] = foldedBytes[slot[8 + i]];
    }
  }
  name[out] = '\0';
  // A separator in a stored name (never written by DOS) would make the name a path of its
  // own, "\" or "/" alone the root: such an entry cannot be named and stays hidden.
  if ((kinds & separatorKind) != 0) return EntryKind::Skipped;
  entry.replaced = false;
  if ((kinds & replacedKind) != 0 && !dotEntry) {
    const std::size_t dot = extensionLength > 0 ? static_cast<std::size_t>(baseLength) : out;
    for (std::size_t i = 0; i < out; ++i) {
      if (i != dot && characterKinds[static_cast<std::uint8_t>(name[i])] != 0) {
        name[i] = '_';
        entry.replaced = true;
      }
    }
  }
  entry.attributes = attributes;
  entry.time = read16(slot + 22);
  entry.date = read16(slot + 24);
  entry.size = read32(slot + 28);
  entry.firstCluster = read16(slot + 26);
  if (type == FatType::Fat32) entry.firstCluster |= std::uint32_t{read16(slot + 20)} << 16;
  return EntryKind::Visible;
}

}  // namespace kestan::fat
