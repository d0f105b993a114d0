// Directories of many thousands of entries, built in memory: every subdirectory is found and
// entered once, the rules of the small directories (the first entry of a name counts, a second
// name for a directory is not entered) hold, and the lookups stay one per directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fat_test_images.h"
#include "platform/dos_errors.h"
#include "platform/fat/fat_drive.h"
#include "platform/volumes/image_volumes.h"

namespace kestan::testing {
namespace {

// A FAT16 volume (4,085 subdirectories or more) of 512-byte clusters whose root holds WIDE, a
// directory of subdirectories D00000, D00001, ... Its clusters lie between those of its
// subdirectories, one after every sixteen of them, so its chain is fragmented as a writer that
// grows it on demand leaves it. Each subdirectory holds "." and "..".
class WideVolume {
 public:
  static constexpr std::uint32_t rootEntries = 512;

  explicit WideVolume(std::uint32_t subdirectories) {
    // Every entry of WIDE, its dot entries and a few extra entries among them.
    const std::uint32_t slots = subdirectories + 8;
    const std::uint32_t wideClusters = (slots + 15) / 16;
    clusters_ = subdirectories + wideClusters + 4;
    const std::uint32_t fatSectors = (clusters_ + 2) * 2 / 512 + 1;
    dataSector_ = 1 + fatSectors + rootEntries * 32 / 512;
    const std::uint32_t total = dataSector_ + clusters_;
    bytes.assign(std::size_t{total} * 512, 0);
    const std::uint8_t boot[] = {0xEB, 0x3C, 0x90, 'K', 'E', 'S', 'T', 'T', 'E', 'S', 'T'};
    std::memcpy(bytes.data(), boot, sizeof boot);
    set16(11, 512);
    bytes[13] = 1;
    set16(14, 1);
    bytes[16] = 1;
    set16(17, rootEntries);
    if (total < 65536) {
      set16(19, static_cast<std::uint16_t>(total));
    } else {
      set32(32, total);
    }
    bytes[21] = 0xF8;
    set16(22, static_cast<std::uint16_t>(fatSectors));
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    fatOffset_ = 512;
    setFat(0, 0xFFF8);
    setFat(1, 0xFFFF);

    // Clusters in the order a writer takes them: a cluster of WIDE, then the sixteen
    // subdirectories whose entries it holds.
    std::uint32_t next = 2;
    std::uint32_t previousWide = 0;
    for (std::uint32_t i = 0; i < wideClusters; ++i) {
      const std::uint32_t wide = next++;
      wideChain_.push_back(wide);
      if (previousWide != 0) setFat(previousWide, static_cast<std::uint16_t>(wide));
      setFat(wide, 0xFFFF);
      previousWide = wide;
      for (int k = 0; k < 16; ++k) childClusters_.push_back(next++);
    }
    childClusters_.resize(subdirectories);
    writeEntry(rootSlot(0), "WIDE", attrDirectory, wideChain_[0]);
    append(".", attrDirectory, wideChain_[0]);
    append("..", attrDirectory, 0);
    for (std::uint32_t i = 0; i < subdirectories; ++i) {
      const std::uint32_t cluster = childClusters_[i];
      setFat(cluster, 0xFFFF);
      append(childName(i), attrDirectory, cluster);
      std::uint8_t* own = clusterBytes(cluster);
      writeEntry(own, ".", attrDirectory, cluster);
      writeEntry(own + 32, "..", attrDirectory, wideChain_[0]);
    }
  }

  static std::string childName(std::uint32_t i) {
    char name[16];
    std::snprintf(name, sizeof name, "D%05u", i);
    return name;
  }
  std::uint32_t childCluster(std::uint32_t i) const { return childClusters_[i]; }

  // Appends an entry to WIDE.
  void append(const std::string& name, std::uint8_t attributes, std::uint32_t cluster) {
    const std::uint32_t slot = used_++;
    writeEntry(clusterBytes(wideChain_[slot / 16]) + 32 * (slot % 16), name, attributes, cluster);
  }

  std::vector<std::uint8_t> bytes;

 private:
  void set16(std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  void set32(std::size_t at, std::uint32_t value) {
    set16(at, static_cast<std::uint16_t>(value));
    set16(at + 2, static_cast<std::uint16_t>(value >> 16));
  }
  void setFat(std::uint32_t cluster, std::uint16_t value) {
    set16(fatOffset_ + 2 * cluster, value);
  }
  std::uint8_t* rootSlot(int index) {
    return bytes.data() + (dataSector_ - rootEntries * 32 / 512) * 512 + 32 * index;
  }
  std::uint8_t* clusterBytes(std::uint32_t cluster) {
    return bytes.data() + (std::size_t{dataSector_} + cluster - 2) * 512;
  }
  static void writeEntry(std::uint8_t* slot, const std::string& name, std::uint8_t attributes,
                         std::uint32_t cluster) {
    const std::string stored =
        name == "." || name == ".." ? (name + "          ").substr(0, 11) : storedName(name);
    std::memcpy(slot, stored.data(), 11);
    slot[11] = attributes;
    slot[26] = static_cast<std::uint8_t>(cluster);
    slot[27] = static_cast<std::uint8_t>(cluster >> 8);
  }

  std::uint32_t clusters_ = 0;
  std::uint32_t dataSector_ = 0;
  std::size_t fatOffset_ = 0;
  std::uint32_t used_ = 0;
  std::vector<std::uint32_t> wideChain_;
  std::vector<std::uint32_t> childClusters_;
};

// The directories a walk enters, as the walker does it: the searches of a directory first,
// then each subdirectory.
std::vector<std::string> enteredDirectories(DriveBackend& drive) {
  std::vector<std::string> entered;
  walkDrive(drive, [&](const std::string& directory, const FoundEntry&) {
    if (entered.empty() || entered.back() != directory) entered.push_back(directory);
  });
  return entered;
}

TEST(FatWideDirectories, EverySubdirectoryIsEnteredOnceWithOneLookupEach) {
  for (std::uint32_t count : {4200u, 8300u, 20000u}) {
    WideVolume volume(count);
    std::string error;
    auto drive = openImageBytes(volume.bytes, 0, error);
    ASSERT_NE(drive, nullptr) << error;
    const std::vector<std::string> entered = enteredDirectories(*drive);
    // The root, WIDE and its subdirectories; every subdirectory shows its two dot entries.
    ASSERT_EQ(entered.size(), count + 2) << count;
    EXPECT_EQ(entered[2], "\\WIDE\\" + WideVolume::childName(0) + "\\");
    EXPECT_EQ(entered.back(), "\\WIDE\\" + WideVolume::childName(count - 1) + "\\");
    EXPECT_EQ(dynamic_cast<fat::FatDrive&>(*drive).componentLookups(), count + 1u) << count;
    // Looked up out of order too.
    for (std::uint32_t i : {count - 1, 0u, count / 2}) {
      FoundEntry entry;
      const std::string path = "\\WIDE\\" + WideVolume::childName(i) + "\\";
      EXPECT_EQ(drive->findFirst(path.c_str(), "*.*", attrDirectory, entry), 0) << path;
      EXPECT_EQ(drive->fileStatus(path.substr(0, path.size() - 1).c_str()), PathKind::Directory);
    }
  }
}

TEST(FatWideDirectories, TheRulesOfSmallDirectoriesHoldInLargeOnes) {
  WideVolume volume(9000);
  // A second name for D00007's cluster, after it: not entered. A name whose first entry is a
  // file: its directory of the same name is not entered. A name given twice: the first counts.
  volume.append("TWIN", attrDirectory, volume.childCluster(7));
  volume.append("SHADOW.TXT", attrArchive, 0);
  volume.append("SHADOW.TXT", attrDirectory, volume.childCluster(8));
  volume.append("D00009", attrArchive, 0);
  std::string error;
  auto drive = openImageBytes(volume.bytes, 0, error);
  ASSERT_NE(drive, nullptr) << error;
  struct Case {
    const char* path;
    int code;
    PathKind kind;
  };
  const Case cases[] = {
      {"\\WIDE\\D00007\\", 0, PathKind::Directory},
      {"\\WIDE\\TWIN\\", dosPathNotFound, PathKind::Directory},
      {"\\WIDE\\SHADOW.TXT\\", dosPathNotFound, PathKind::File},
      {"\\WIDE\\D00009\\", 0, PathKind::Directory},
      {"\\WIDE\\D09000\\", dosPathNotFound, PathKind::Missing},
  };
  for (const Case& c : cases) {
    // The index of WIDE comes from a search of it.
    FoundEntry entry;
    ASSERT_EQ(drive->findFirst("\\WIDE\\", "*.*", attrDirectory, entry), 0);
    while (drive->findNext(entry) == 0) {
    }
    EXPECT_EQ(drive->findFirst(c.path, "*.*", attrDirectory, entry), c.code) << c.path;
    std::string statusPath = c.path;
    statusPath.pop_back();
    EXPECT_EQ(drive->fileStatus(statusPath.c_str()), c.kind) << c.path;
  }
  EXPECT_EQ(enteredDirectories(*drive).size(), 9002u);
}

}  // namespace
}  // namespace kestan::testing
