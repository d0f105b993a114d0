// Small exFAT volumes made in memory for the tests: a boot region and its backup with their
// checksums, one FAT, the allocation bitmap, a short up-case table (a to z) and directories of
// entry sets, each part where the test can find it again to damage it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestan::testing {

class ExfatBuilder {
 public:
  // A volume of 512-byte sectors and clusters of clusterSectors sectors, totalSectors long.
  explicit ExfatBuilder(std::uint32_t clusterSectors = 1, std::uint32_t totalSectors = 4096);

  // The items are numbered in the order they were added; the root is 0.
  static constexpr int root = 0;
  // A subdirectory of parent taking clusters clusters (more when its entries need them).
  // chained: its clusters are linked in the FAT, in the reverse of their order on the volume;
  // otherwise they follow one another and the NoFatChain flag is set.
  int addDirectory(int parent, const std::u16string& name, std::uint32_t clusters = 1,
                   bool chained = false);
  // A file of size bytes (its clusters allocated in the FAT when chained).
  int addFile(int parent, const std::u16string& name, std::uint64_t size,
              std::uint8_t attributes = 0x20, bool chained = false);
  // The last modified time of item, as stored: the packed DOS date and time, the 10 ms steps
  // and the UTC offset byte.
  void setModified(int item, std::uint16_t date, std::uint16_t time, std::uint8_t tenMs,
                   std::uint8_t utcOffset);

  std::vector<std::uint8_t> build();

  // Where parts lie in the built image, in bytes from its start.
  std::uint64_t entrySetOffset(int item) const { return items_[item].setOffset; }
  std::uint64_t clusterOffset(std::uint32_t cluster) const;  // the bitmap starts at cluster 2
  std::uint64_t fatEntryOffset(std::uint32_t cluster) const;
  std::uint32_t firstCluster(int item) const { return items_[item].firstCluster; }
  std::uint32_t clusterBytes() const { return clusterSectors_ * 512; }
  std::uint32_t clusterCount() const { return clusterCount_; }
  std::uint32_t rootCluster() const { return items_[root].firstCluster; }
  // Clusters the volume's own structures take: the bitmap, the up-case table, the root.
  std::uint32_t systemClusters() const;
  std::uint32_t bitmapClusters() const;
  std::uint32_t usedClusters() const { return nextCluster_ - 2; }

  // Fixes the checksum of the entry set at offset after a test changed it.
  static void fixSetChecksum(std::vector<std::uint8_t>& image, std::uint64_t offset);
  // Writes the boot region's checksum sector (main region at 0, backup at 12 sectors).
  static void fixBootChecksum(std::vector<std::uint8_t>& image, std::uint64_t regionOffset);

 private:
  struct Item {
    int parent = -1;
    std::u16string name;
    bool directory = false;
    std::uint64_t size = 0;
    std::uint32_t clusters = 0;
    std::uint8_t attributes = 0;
    bool chained = false;
    std::uint16_t date = 0x50C1;  // 2020-06-01
    std::uint16_t time = 0x6000;  // 12:00:00
    std::uint8_t tenMs = 0;
    std::uint8_t utcOffset = 0;
    std::uint32_t firstCluster = 0;
    std::uint64_t setOffset = 0;
  };
  std::uint32_t entriesOf(int directory) const;

  std::uint32_t clusterSectors_;
  std::uint32_t totalSectors_;
  std::uint32_t fatLength_;
  std::uint32_t heapSector_;
  std::uint32_t clusterCount_;
  std::uint32_t nextCluster_ = 2;
  std::vector<Item> items_;
};

// The up-case form of a name as the test's table has it, and the name's hash.
std::uint16_t exfatNameHash(const std::u16string& name);

}  // namespace kestan::testing
