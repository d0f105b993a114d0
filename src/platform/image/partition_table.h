// The partition table of a disk image: an MBR with its four primary entries and the chain of
// logical drives inside an extended partition, or a GPT behind its protective MBR. Only the
// table is read here; what a partition holds is for the file systems' probes to find out.
// The numbers the entries get are those of platform/partition_number.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/image/image_source.h"
#include "platform/partition_number.h"

namespace kestan::image {

// The logical drives of one chain, at most: a longer chain is cut there.
inline constexpr int maxLogicalDrives = maxPartitionNumber - 4;

enum class TableKind { None, Mbr, Gpt };

struct PartitionEntry {
  int number = 0;
  // Where the partition lies, in bytes from the start of the image, and its size in bytes.
  // An MBR counts in 512-byte sectors unless the table is read with another unit.
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint8_t mbrType = 0;  // MBR: the type byte; GPT: 0
  bool empty = false;        // MBR primary entry with type 0 or start 0 (kept for its number)
  bool extended = false;     // MBR primary entry that holds the logical drives
  std::array<std::uint8_t, 16> gptType{};  // GPT: the type GUID as stored; MBR: zeros
};

struct PartitionTable {
  TableKind kind = TableKind::None;
  // The sector size the table was read with.
  std::uint32_t sectorBytes = 512;
  // MBR: the four primary entries (empty ones too), then the logical drives; GPT: the used
  // slots of the array. In number order.
  std::vector<PartitionEntry> entries;
  // What was wrong with a table that was there but not used in full (a damaged GPT read from
  // its backup or not at all, a logical chain cut short); empty when nothing was.
  std::string problem;

  const PartitionEntry* find(int number) const;
};

// Reads the partition table from the image's first sector: an MBR (the boot signature) is
// read with sectorBytes as the unit of its sector numbers, a protective MBR leads to the GPT
// (its header looked for at sectorBytes, then at the other sector sizes). Returns false when
// the first sector holds no table at all.
bool readPartitionTable(const ImageSource& image, std::uint32_t sectorBytes, PartitionTable& table);

bool isExtendedPartitionType(std::uint8_t type);

// The CRC-32 that GPT headers and arrays carry (the reflected 0xEDB88320 polynomial);
// crc carries the value of the bytes before, 0 at the start.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0);

}  // namespace kestan::image
