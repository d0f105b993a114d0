// FAT directory entries: where a directory lies, and one 32-byte slot decoded into the name
// and fields a search gives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dos_services.h"
#include "platform/fat/boot_sector.h"

namespace kestan::fat {

// Where a directory's entries lie: the fixed root of FAT12/16, or a chain of clusters.
struct DirectoryPlace {
  bool fixedRoot = false;
  std::uint32_t firstCluster = 0;
  bool operator==(const DirectoryPlace&) const = default;
};

// One directory entry as a search sees it: the 8.3 name in its dotted form.
struct DirectoryEntry {
  char name[nameSlotSize] = {};
  std::uint8_t attributes = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t size = 0;
  std::uint32_t firstCluster = 0;
  // The stored name held characters that names may not hold, now "_" (see decodeEntry).
  bool replaced = false;
};

enum class EntryKind {
  EndOfDirectory,  // a never-used slot: no entry follows
  Skipped,         // deleted, long-name part, volume label, a blank name, or a name holding a
                   // path separator
  Visible,
};

// Decodes the 32-byte slot. Names are "NAME.EXT" with the blanks dropped and letters folded
// to upper case; a first byte 0x05 stands for 0xE5. A character that a DOS name cannot hold
// (a control byte, 0x7F, a blank inside the name, " * + , . : ; < = > ? [ ] |) is shown as "_",
// so that no name can break a line, drive a terminal or read as a pattern or a list, and
// replaced is set: the drive makes such a name unique in its directory. The high half of the
// first cluster is read on FAT32 only.
EntryKind decodeEntry(const std::uint8_t* slot, FatType type, DirectoryEntry& entry);

}  // namespace kestan::fat
