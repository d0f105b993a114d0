#include "platform/image/partition_table.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kestan::image {

namespace {

constexpr std::size_t mbrBytes = 512;
constexpr std::size_t tableOffset = 446;
constexpr std::size_t entryBytes = 16;
constexpr std::uint8_t protectiveType = 0xEE;

// The EBRs one chain may lead through, empty ones included: a chain of more ends there.
constexpr int maxChainSteps = 1024;

// The most bytes a GPT partition array may take (the usual one is 16 KiB), and the most
// read at once.
constexpr std::uint64_t maxGptArrayBytes = 4 * 1024 * 1024;
constexpr std::size_t gptPieceBytes = 64 * 1024;

constexpr std::array<std::uint32_t, 256> crcTable = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}();

bool readExactly(const ImageSource& image, std::uint64_t offset, std::size_t count,
                 std::uint8_t* out) {
  return image.readInto(offset, count, out) == count;
}

// offset * unit, or false when it does not fit in 64 bits.
bool scaled(std::uint64_t value, std::uint64_t unit, std::uint64_t& out) {
  if (value > UINT64_MAX / unit) return false;
  out = value * unit;
  return true;
}

PartitionEntry mbrEntry(const std::uint8_t* slot, std::uint64_t base, std::uint32_t unit,
                        int number) {
  PartitionEntry entry;
  entry.number = number;
  entry.mbrType = slot[4];
  const std::uint64_t start = read32(slot + 8);
  entry.empty = entry.mbrType == 0 || start == 0;
  entry.offset = (base + start) * unit;
  entry.size = std::uint64_t{read32(slot + 12)} * unit;
  entry.extended = isExtendedPartitionType(entry.mbrType);
  return entry;
}

// Follows the chain of EBRs of the extended partition extended (in sectors of unit) and adds
// its logical drives. The chain ends at an EBR without its signature, at a link outside the
// extended partition or the image, at a link back to an EBR already read, and after the most
// logical drives a table may give.
void readLogicalDrives(const ImageSource& image, std::uint64_t extendedStart,
                       std::uint64_t extendedSectors, std::uint32_t unit, PartitionTable& table,
                       std::string& problem) {
  const std::uint64_t extendedEnd = extendedStart + extendedSectors;
  std::vector<std::uint64_t> visited;
  std::uint64_t ebr = extendedStart;
  int number = 5;
  std::uint8_t sector[mbrBytes];
  for (int step = 0; step < maxChainSteps; ++step) {
    if (std::find(visited.begin(), visited.end(), ebr) != visited.end()) {
      problem = "the chain of logical drives loops";
      return;
    }
    visited.push_back(ebr);
    std::uint64_t at = 0;
    if (!scaled(ebr, unit, at) || !readExactly(image, at, mbrBytes, sector)) {
      problem = "the chain of logical drives leads outside the image";
      return;
    }
    if (sector[510] != 0x55 || sector[511] != 0xAA) {
      if (step != 0) problem = "a logical drive's table has no signature";
      return;
    }
    const std::uint8_t* link = nullptr;
    bool haveData = false;
    for (int slotNumber = 0; slotNumber < 4; ++slotNumber) {
      const std::uint8_t* slot = sector + tableOffset + entryBytes * slotNumber;
      const std::uint8_t type = slot[4];
      if (type == 0 || read32(slot + 8) == 0) continue;
      if (isExtendedPartitionType(type)) {
        if (link == nullptr) link = slot;
      } else if (!haveData) {
        haveData = true;
        PartitionEntry entry = mbrEntry(slot, ebr, unit, number);
        // A logical drive lies inside its extended partition; one that starts outside it is
        // left out, one that runs past its end is cut there.
        const std::uint64_t start = ebr + read32(slot + 8);
        if (start < extendedEnd) {
          entry.size = std::min(entry.size, (extendedEnd - start) * unit);
          table.entries.push_back(entry);
          if (++number > maxPartitionNumber) return;
        }
      }
    }
    if (link == nullptr) return;
    const std::uint64_t next = extendedStart + read32(link + 8);
    if (next >= extendedEnd) {
      problem = "a logical drive's link leads outside the extended partition";
      return;
    }
    ebr = next;
  }
  problem = "the chain of logical drives is too long";
}

// The fields of a GPT header that the array is read with.
struct GptHeader {
  std::uint64_t alternateLba = 0;
  std::uint64_t arrayLba = 0;
  std::uint32_t entryCount = 0;
  std::uint32_t entrySize = 0;
  std::uint32_t arrayCrc = 0;
};

bool gptFail(std::string& reason, const char* text) {
  reason = text;
  return false;
}

// Reads and checks the GPT header at lba.
bool readGptHeader(const ImageSource& image, std::uint64_t lba, std::uint32_t unit,
                   GptHeader& header, std::string& reason) {
  std::uint64_t at = 0;
  std::vector<std::uint8_t> sector(unit);
  if (!scaled(lba, unit, at) || !readExactly(image, at, unit, sector.data())) {
    return gptFail(reason, "the GPT header lies outside the image");
  }
  if (std::memcmp(sector.data(), "EFI PART", 8) != 0) {
    return gptFail(reason, "no GPT header signature");
  }
  const std::uint32_t headerSize = read32(sector.data() + 12);
  if (headerSize < 92 || headerSize > unit) return gptFail(reason, "bad GPT header size");
  const std::uint32_t stored = read32(sector.data() + 16);
  std::memset(sector.data() + 16, 0, 4);
  if (crc32(sector.data(), headerSize) != stored) {
    return gptFail(reason, "the GPT header's checksum is wrong");
  }
  if (read64(sector.data() + 24) != lba) return gptFail(reason, "the GPT header is misplaced");
  header.alternateLba = read64(sector.data() + 32);
  header.arrayLba = read64(sector.data() + 72);
  header.entryCount = read32(sector.data() + 80);
  header.entrySize = read32(sector.data() + 84);
  header.arrayCrc = read32(sector.data() + 88);
  if (header.entrySize < 128 || header.entrySize % 8 != 0 || header.entrySize > 65536) {
    return gptFail(reason, "bad GPT entry size");
  }
  if (std::uint64_t{header.entryCount} * header.entrySize > maxGptArrayBytes) {
    return gptFail(reason, "the GPT partition array is too large");
  }
  return true;
}

// Reads the partition array of header, checking its checksum, into entries.
bool readGptArray(const ImageSource& image, const GptHeader& header, std::uint32_t unit,
                  std::vector<PartitionEntry>& entries, std::string& reason) {
  entries.clear();
  const std::uint64_t total = std::uint64_t{header.entryCount} * header.entrySize;
  std::uint64_t at = 0;
  if (!scaled(header.arrayLba, unit, at) || at > image.size() || image.size() - at < total) {
    return gptFail(reason, "the GPT partition array lies outside the image");
  }
  const std::size_t perPiece = std::max<std::size_t>(1, gptPieceBytes / header.entrySize);
  std::vector<std::uint8_t> piece(perPiece * header.entrySize);
  std::uint32_t crc = 0;
  std::uint32_t slot = 0;
  while (slot < header.entryCount) {
    const std::size_t count = std::min<std::size_t>(perPiece, header.entryCount - slot);
    const std::size_t bytes = count * header.entrySize;
    if (!readExactly(image, at, bytes, piece.data())) {
      return gptFail(reason, "the GPT partition array cannot be read");
    }
    crc = crc32(piece.data(), bytes, crc);
    for (std::size_t i = 0; i < count; ++i, ++slot) {
      const std::uint8_t* raw = piece.data() + i * header.entrySize;
      static constexpr std::uint8_t unused[16] = {};
      if (std::memcmp(raw, unused, 16) == 0) continue;
      if (slot + 1 > static_cast<std::uint32_t>(maxPartitionNumber)) continue;
      const std::uint64_t first = read64(raw + 32);
      const std::uint64_t last = read64(raw + 40);
      PartitionEntry entry;
      entry.number = static_cast<int>(slot + 1);
      if (first == 0 || last < first || !scaled(first, unit, entry.offset) ||
          !scaled(last - first + 1, unit, entry.size)) {
        entry.empty = true;
      }
      std::memcpy(entry.gptType.data(), raw, entry.gptType.size());
      entries.push_back(entry);
    }
    at += bytes;
  }
  if (crc != header.arrayCrc) {
    entries.clear();
    return gptFail(reason, "the GPT partition array's checksum is wrong");
  }
  return true;
}

// Reads the GPT with sectors of unit: the primary header and array, or the backup where the
// primary one is damaged.
bool readGpt(const ImageSource& image, std::uint32_t unit, PartitionTable& table,
             std::string& reason) {
  GptHeader header;
  std::string primaryReason;
  if (readGptHeader(image, 1, unit, header, primaryReason)) {
    if (readGptArray(image, header, unit, table.entries, primaryReason)) return true;
  }
  // The backup header is in the last sector, where the primary one says or where the disk
  // ends.
  std::uint64_t backupLba = image.size() / unit - 1;
  if (primaryReason.find("checksum") != std::string::npos && header.alternateLba > 1) {
    backupLba = header.alternateLba;
  }
  GptHeader backup;
  std::string backupReason;
  if (readGptHeader(image, backupLba, unit, backup, backupReason) &&
      readGptArray(image, backup, unit, table.entries, backupReason)) {
    table.problem = primaryReason + "; the backup table is used";
    return true;
  }
  if (backupLba != image.size() / unit - 1 &&
      readGptHeader(image, image.size() / unit - 1, unit, backup, backupReason) &&
      readGptArray(image, backup, unit, table.entries, backupReason)) {
    table.problem = primaryReason + "; the backup table is used";
    return true;
  }
  reason = primaryReason;
  return false;
}

}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = crcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

bool isExtendedPartitionType(std::uint8_t type) {
  return type == 0x05 || type == 0x0F || type == 0x85;
}

const PartitionEntry* PartitionTable::find(int number) const {
  for (const PartitionEntry& entry : entries) {
    if (entry.number == number) return &entry;
  }
  return nullptr;
}

bool readPartitionTable(const ImageSource& image, std::uint32_t sectorBytes,
                        PartitionTable& table) {
  table = PartitionTable{};
  table.sectorBytes = sectorBytes;
  std::uint8_t first[mbrBytes];
  if (!readExactly(image, 0, mbrBytes, first)) return false;
  if (first[510] != 0x55 || first[511] != 0xAA) return false;

  bool protective = false;
  for (int slot = 0; slot < 4; ++slot) {
    if (first[tableOffset + entryBytes * slot + 4] == protectiveType) protective = true;
  }
  if (protective) {
    std::string reason;
    std::vector<std::uint32_t> units = {sectorBytes};
    for (std::uint32_t unit : {512u, 4096u, 1024u, 2048u}) {
      if (unit != sectorBytes) units.push_back(unit);
    }
    for (std::uint32_t unit : units) {
      PartitionTable gpt;
      gpt.kind = TableKind::Gpt;
      gpt.sectorBytes = unit;
      std::string unitReason;
      if (readGpt(image, unit, gpt, unitReason)) {
        table = std::move(gpt);
        return true;
      }
      // The reason worth giving is that of the sector size where a header was found.
      const bool noHeader = unitReason.find("signature") != std::string::npos;
      if (reason.empty() || (!noHeader && reason.find("signature") != std::string::npos)) {
        reason = unitReason;
      }
    }
    // A GPT that cannot be read leaves the MBR's own entries.
    table.problem = "GPT: " + reason;
  }

  table.kind = TableKind::Mbr;
  for (int slot = 0; slot < 4; ++slot) {
    table.entries.push_back(
        mbrEntry(first + tableOffset + entryBytes * slot, 0, sectorBytes, slot + 1));
  }
  // The logical drives of the first extended partition, as Linux reads them.
  for (int slot = 0; slot < 4; ++slot) {
    if (!table.entries[slot].extended || table.entries[slot].empty) continue;
    const std::uint8_t* raw = first + tableOffset + entryBytes * slot;
    std::string chainProblem;
    readLogicalDrives(image, read32(raw + 8), read32(raw + 12), sectorBytes, table, chainProblem);
    if (!chainProblem.empty()) {
      table.problem += (table.problem.empty() ? "" : "; ") + chainProblem;
    }
    break;
  }
  return true;
}

}  // namespace kestan::image
