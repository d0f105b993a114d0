// Long names on a FAT volume: the long-name slots that stand before a short entry, each with
// thirteen UTF-16 units of the name, a sequence number and the checksum of the short name they
// belong to.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kestan::fat {

// The checksum that long-name slots keep of the 11 name bytes of their short entry.
std::uint8_t shortNameChecksum(const std::uint8_t* shortSlot);

// Whether the 32-byte slot is a long-name part (attributes 0x0F, not deleted).
bool isLongNameSlot(const std::uint8_t* slot);

// Gathers the long-name slots of a directory in storage order and gives the long name of the
// short entry they precede. Slots that do not form a whole name (a sequence number out of
// order, a checksum that changes or does not match the short entry, a part missing) give no
// name, so the entry keeps its 8.3 name.
class LongNameCollector {
 public:
  // A long-name slot, in storage order.
  void addPart(const std::uint8_t* slot);
  // Forgets what was gathered: after a deleted or skipped slot, and after each short entry.
  void reset() { expected_ = 0; }
  // The long name in UTF-8 that the gathered slots give the short entry at shortSlot, or
  // empty; what was gathered is forgotten.
  std::string takeNameFor(const std::uint8_t* shortSlot);
  // Whether the machine would run the file the gathered slots name, by its long name's
  // extension: 1 for .com, .exe and .bat in any case, 0 for any other, -1 when the slots give
  // the short entry at shortSlot no name (its 8.3 name then decides); what was gathered is
  // forgotten.
  int runnableFor(const std::uint8_t* shortSlot);
  // runnableFor for a file; a directory runs by no name, so its slots are only let go (-1).
  int runnableForEntry(const std::uint8_t* shortSlot, bool directory) {
    if (!directory) return runnableFor(shortSlot);
    reset();
    return -1;
  }

 private:
  static constexpr int maxParts = 20;  // 20 parts of 13 units hold the longest name, 255
  std::array<char16_t, maxParts * 13> units_{};
  int parts_ = 0;     // parts the name has, from its first slot
  int expected_ = 0;  // the sequence number of the next slot; 0: no name being gathered
  bool complete_ = false;
  std::uint8_t checksum_ = 0;
};

}  // namespace kestan::fat
