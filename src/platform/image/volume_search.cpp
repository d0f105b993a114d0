#include "platform/image/volume_search.h"

#include <vector>

#include "platform/image/partition_table.h"

namespace kestan::image {

namespace {

constexpr std::size_t firstSectorBytes = 512;

bool fail(std::string& error, std::string reason) {
  error = std::move(reason);
  return false;
}

// Asks each of fileSystems whether range is its volume. On a refusal by all, reason is that
// of the first that recognised its own signature there, else that of the first asked.
// sectorBytes, when not 0, is the sector size the volume must have.
bool probeRange(const ImageSource& disk, VolumeRange range,
                const std::vector<const FileSystem*>& fileSystems, std::uint32_t sectorBytes,
                FoundVolume& found, std::string& reason) {
  bool haveRecognised = false;
  for (const FileSystem* fileSystem : fileSystems) {
    VolumeProbe probe;
    if (fileSystem->probe(disk, range, probe) &&
        (sectorBytes == 0 || probe.sectorBytes == sectorBytes)) {
      found = FoundVolume{fileSystem, range};
      return true;
    }
    if ((probe.recognised && !haveRecognised) || fileSystem == fileSystems.front()) {
      if (probe.recognised) haveRecognised = true;
      reason = probe.reason;
    }
  }
  return false;
}

// The partition of entry. An MBR counts in the disk's sectors, which are 512 bytes on nearly
// every disk; a disk with larger sectors is recognised by a volume whose own sector size
// matches the unit the table is read with.
bool readPartition(const ImageSource& disk, const PartitionTable& table,
                   const PartitionEntry& entry, const std::vector<const FileSystem*>& fileSystems,
                   FoundVolume& found, std::string& error) {
  const std::string name = "partition " + std::to_string(entry.number);
  if (entry.empty) return fail(error, name + " is empty");
  if (entry.extended) return fail(error, name + " is an extended partition");
  if (entry.mbrType == 0xEE) {
    return fail(error, name + " holds a GPT that cannot be read (" + table.problem + ")");
  }
  std::string reason;
  if (probeRange(disk, {entry.offset, entry.size}, fileSystems, 0, found, reason)) return true;
  if (table.kind == TableKind::Mbr) {
    for (std::uint32_t unit : {1024u, 2048u, 4096u}) {
      PartitionTable scaled;
      if (!readPartitionTable(disk, unit, scaled)) break;
      const PartitionEntry* same = scaled.find(entry.number);
      std::string ignored;
      if (same != nullptr && !same->empty && !same->extended && same->offset < disk.size() &&
          probeRange(disk, {same->offset, same->size}, fileSystems, unit, found, ignored)) {
        return true;
      }
    }
  }
  return fail(error, name + ": " + reason);
}

// Why partition does not exist in table.
std::string missingPartition(const PartitionTable& table, int partition) {
  int used = 0;
  for (const PartitionEntry& listed : table.entries) used += listed.empty ? 0 : 1;
  std::string reason = "partition " + std::to_string(partition) + " does not exist (";
  if (used == 0) {
    reason += "the image lists no partitions: a bare volume is named without @N)";
  } else {
    reason += std::string(table.kind == TableKind::Gpt ? "the GPT" : "the MBR") + " lists " +
              std::to_string(used) + (used == 1 ? " partition)" : " partitions)");
  }
  if (!table.problem.empty()) reason += " (" + table.problem + ")";
  return reason;
}

// No partition number: the bare volume, or else the first partition of a claimed type that
// a file system takes.
bool findDefaultVolume(const ImageSource& disk, const std::vector<const FileSystem*>& all,
                       FoundVolume& found, std::string& error) {
  std::string bareReason;
  if (probeRange(disk, {0, 0}, all, 0, found, bareReason)) return true;
  PartitionTable table;
  if (readPartitionTable(disk, firstSectorBytes, table)) {
    std::string firstReason;
    for (const PartitionEntry& entry : table.entries) {
      if (entry.empty) continue;
      std::vector<const FileSystem*> claiming;
      for (const FileSystem* fileSystem : all) {
        if (fileSystem->claimsPartition(entry)) claiming.push_back(fileSystem);
      }
      if (claiming.empty()) continue;
      std::string reason;
      if (readPartition(disk, table, entry, claiming, found, reason)) return true;
      if (firstReason.empty()) firstReason = reason;
    }
    if (!firstReason.empty()) return fail(error, firstReason);
  }
  return fail(error, bareReason);
}

}  // namespace

bool findVolume(const ImageSource& disk, int partition,
                std::span<const FileSystem* const> fileSystems, FoundVolume& found,
                std::string& error) {
  if (partition < 0 || partition > maxPartitionNumber) {
    return fail(error, "partition number must be 0 to " + std::to_string(maxPartitionNumber));
  }
  if (disk.size() < firstSectorBytes) return fail(error, "the image is shorter than one sector");
  std::uint8_t first[firstSectorBytes];
  if (disk.readInto(0, firstSectorBytes, first) != firstSectorBytes) {
    return fail(error, "the first sector cannot be read");
  }
  const std::vector<const FileSystem*> all(fileSystems.begin(), fileSystems.end());
  if (all.empty()) return fail(error, "no file system is known");
  if (partition == 0) return findDefaultVolume(disk, all, found, error);
  PartitionTable table;
  if (!readPartitionTable(disk, firstSectorBytes, table)) {
    return fail(error, "the image has no partition table");
  }
  const PartitionEntry* entry = table.find(partition);
  if (entry == nullptr) return fail(error, missingPartition(table, partition));
  return readPartition(disk, table, *entry, all, found, error);
}

}  // namespace kestan::image
