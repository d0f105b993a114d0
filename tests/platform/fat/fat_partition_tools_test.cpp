// Partitioned disk images made with sfdisk and mkfs.fat --offset, filled with mtools: the
// logical drives of an MBR's extended partition and the partitions of a GPT, numbered as Linux
// numbers them, checked against what mtools and The Sleuth Kit read at the same offsets. And
// crafted tables that loop, point outside or carry wrong checksums, which end safely.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fat_test_images.h"
#include "platform/fat/fat_drive.h"
#include "platform/fat/fat_volume.h"
#include "platform/host/image_file.h"
#include "platform/image/partition_table.h"
#include "platform/volumes/image_volumes.h"

namespace kestan::testing {
namespace {

bool haveTool(const std::string& name) {
  return runShell("command -v " + name + " >/dev/null 2>&1") == 0;
}

#define SKIP_WITHOUT(tool) \
  if (!haveTool(tool)) GTEST_SKIP() << tool " not installed"

struct Volume {
  int number;             // the partition number
  std::uint32_t start;    // in 512-byte sectors
  std::uint32_t kib;      // the volume's size for mkfs.fat
  const char* mkfsFlags;  // the FAT type and cluster size
  fat::FatType type;
};

// Formats each volume at its offset and puts one file named after its partition on it
// ("P5.TXT"); returns false on a tool error.
bool formatVolumes(const ScratchDirectory& scratch, const std::filesystem::path& image,
                   const std::vector<Volume>& volumes) {
  const std::filesystem::path text = scratch.path("content.txt");
  writeFileBytes(text, {'h', 'i', '\n'});
  for (const Volume& volume : volumes) {
    std::string output;
    if (runShell("mkfs.fat --offset " + std::to_string(volume.start) + " " + volume.mkfsFlags +
                     " " + quoted(image.string()) + " " + std::to_string(volume.kib),
                 &output) != 0) {
      ADD_FAILURE() << output;
      return false;
    }
    const std::string at =
        image.string() + "@@" + std::to_string(std::uint64_t{volume.start} * 512);
    if (runShell("mcopy -i " + quoted(at) + " " + quoted(text.string()) + " ::/P" +
                     std::to_string(volume.number) + ".TXT",
                 &output) != 0) {
      ADD_FAILURE() << output;
      return false;
    }
  }
  return true;
}

// The names of the root of the volume at start as mdir and (when installed) fls read them.
std::vector<std::string> oracleNames(const std::filesystem::path& image, std::uint32_t start) {
  std::string output;
  runShell("mdir -b -i " +
               quoted(image.string() + "@@" + std::to_string(std::uint64_t{start} * 512)) + " ::/",
           &output);
  std::vector<std::string> names;
  std::size_t at = 0;
  while ((at = output.find("::/", at)) != std::string::npos) {
    const std::size_t end = output.find('\n', at);
    names.push_back(output.substr(at + 3, end - at - 3));
    at = end;
  }
  if (haveTool("fls")) {
    runShell("fls -o " + std::to_string(start) + " " + quoted(image.string()), &output);
    for (const std::string& name : names) {
      EXPECT_NE(output.find(name), std::string::npos) << "fls does not list " << name;
    }
  }
  return names;
}

void expectVolumes(const std::filesystem::path& image, const std::vector<Volume>& volumes) {
  for (const Volume& volume : volumes) {
    std::string error;
    auto drive = openImageFile(image.string(), volume.number, error);
    ASSERT_NE(drive, nullptr) << volume.number << ": " << error;
    const fat::VolumeLayout& layout = dynamic_cast<fat::FatDrive&>(*drive).volume().layout();
    EXPECT_EQ(layout.volumeOffset, std::uint64_t{volume.start} * 512) << volume.number;
    EXPECT_EQ(layout.type, volume.type) << volume.number;
    EXPECT_EQ(namesOf(searchAll(*drive, "\\")), oracleNames(image, volume.start)) << volume.number;
    EXPECT_EQ(namesOf(searchAll(*drive, "\\")),
              std::vector<std::string>{"P" + std::to_string(volume.number) + ".TXT"});
  }
}

TEST(PartitionTools, LogicalDrivesAreNumberedFromFiveInTheirChain) {
  SKIP_WITHOUT_IMAGE_TOOLS();
  SKIP_WITHOUT("sfdisk");
  ScratchDirectory scratch;
  const std::filesystem::path image = scratch.path("logical.img");
  std::filesystem::resize_file((writeFileBytes(image, {}), image), 64u << 20);
  const std::filesystem::path script = scratch.path("table.txt");
  const std::string table =
      "label: dos\n"
      "start=2048, size=16384, type=1\n"
      "start=18432, size=100000, type=5\n"
      "start=20480, size=16384, type=e\n"
      "start=38912, size=16384, type=6\n"
      "start=57344, size=16384, type=83\n";
  writeFileBytes(script, std::vector<std::uint8_t>(table.begin(), table.end()));
  std::string output;
  ASSERT_EQ(
      runShell("sfdisk -q " + quoted(image.string()) + " < " + quoted(script.string()), &output), 0)
      << output;
  const std::vector<Volume> volumes = {
      {1, 2048, 8192, "-F 12", fat::FatType::Fat12},
      {5, 20480, 8192, "-F 16 -s 2", fat::FatType::Fat16},
      {6, 38912, 8192, "-F 12 -s 4", fat::FatType::Fat12},
  };
  ASSERT_TRUE(formatVolumes(scratch, image, volumes));
  expectVolumes(image, volumes);

  struct Failure {
    int partition;
    const char* reason;
  };
  const Failure failures[] = {{2, "partition 2 is an extended partition"},
                              {7, "partition 7: not a FAT boot sector"},
                              {8, "partition 8 does not exist"},
                              {3, "partition 3 is empty"}};
  for (const Failure& f : failures) {
    std::string error;
    EXPECT_EQ(openImageFile(image.string(), f.partition, error), nullptr) << f.partition;
    EXPECT_NE(error.find(f.reason), std::string::npos) << error;
  }
  // Partition 0 is the first FAT partition: the primary one.
  std::string error;
  auto first = openImageFile(image.string(), 0, error);
  ASSERT_NE(first, nullptr) << error;
  EXPECT_EQ(namesOf(searchAll(*first, "\\")), std::vector<std::string>{"P1.TXT"});
}

// The GPT of a disk of 32 MiB: an EFI system partition, a basic data partition and a Linux one.
class GptDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_IMAGE_TOOLS();
    SKIP_WITHOUT("sfdisk");
    image = scratch.path("gpt.img");
    writeFileBytes(image, {});
    std::filesystem::resize_file(image, 32u << 20);
    const std::string table =
        "label: gpt\n"
        "start=2048, size=16384, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
        "start=20480, size=16384, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
        "start=40960, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n";
    const std::filesystem::path script = scratch.path("table.txt");
    writeFileBytes(script, std::vector<std::uint8_t>(table.begin(), table.end()));
    std::string output;
    ASSERT_EQ(
        runShell("sfdisk -q " + quoted(image.string()) + " < " + quoted(script.string()), &output),
        0)
        << output;
    ASSERT_TRUE(formatVolumes(scratch, image, volumes));
  }
  // Flips one byte of the image.
  void flip(std::uint64_t offset) {
    std::vector<std::uint8_t> bytes = readFileBytes(image);
    bytes[offset] ^= 0xFF;
    writeFileBytes(image, bytes);
  }
  std::string openError(int partition) {
    std::string error;
    EXPECT_EQ(openImageFile(image.string(), partition, error), nullptr) << partition;
    return error;
  }

  ScratchDirectory scratch;
  std::filesystem::path image;
  const std::vector<Volume> volumes = {
      {1, 2048, 8192, "-F 12", fat::FatType::Fat12},
      {2, 20480, 8192, "-F 16 -s 2", fat::FatType::Fat16},
  };
};

TEST_F(GptDisk, PartitionsAreNumberedByTheirSlot) {
  expectVolumes(image, volumes);
  EXPECT_NE(openError(3).find("partition 3: not a FAT boot sector"), std::string::npos);
  EXPECT_NE(openError(4).find("partition 4 does not exist"), std::string::npos);
  std::string error;
  auto first = openImageFile(image.string(), 0, error);
  ASSERT_NE(first, nullptr) << error;
  EXPECT_EQ(namesOf(searchAll(*first, "\\")), std::vector<std::string>{"P1.TXT"});
}

TEST_F(GptDisk, ADamagedPrimaryTableGivesWayToTheBackup) {
  const std::uint64_t diskBytes = 32u << 20;
  struct Damage {
    const char* what;
    std::vector<std::uint64_t> offsets;
    bool readable;
  };
  const Damage damages[] = {
      {"the primary header", {512 + 40}, true},
      {"the primary array", {1024 + 5}, true},
      {"the primary header's signature", {512}, true},
      {"both headers", {512 + 40, diskBytes - 512 + 40}, false},
      {"both arrays", {1024 + 5, diskBytes - 512 - 32 * 512 + 5}, false},
  };
  for (const Damage& damage : damages) {
    SetUp();
    for (std::uint64_t offset : damage.offsets) flip(offset);
    if (damage.readable) {
      expectVolumes(image, volumes);
    } else {
      // Only the protective MBR is left, whose one entry is not a FAT volume.
      EXPECT_NE(openError(2).find("partition 2 is empty"), std::string::npos) << damage.what;
      EXPECT_NE(openError(1).find("partition 1 holds a GPT that cannot be read (GPT: "),
                std::string::npos)
          << damage.what;
      const std::string error = openError(5);
      EXPECT_NE(error.find("GPT: "), std::string::npos) << damage.what << ": " << error;
    }
  }
}

// ---- Crafted tables -----------------------------------------------------------------------------

void putSlot(std::vector<std::uint8_t>& disk, std::uint64_t sector, int slot, std::uint8_t type,
             std::uint32_t start, std::uint32_t count) {
  std::uint8_t* entry = disk.data() + sector * 512 + 446 + 16 * slot;
  entry[4] = type;
  for (int i = 0; i < 4; ++i) {
    entry[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
    entry[12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
  }
  disk[sector * 512 + 510] = 0x55;
  disk[sector * 512 + 511] = 0xAA;
}

TEST(CraftedPartitionTables, ChainsThatLoopOrLeadOutsideEndThere) {
  // A FAT12 volume as the first logical drive, at sector 16 of an extended partition that
  // starts at sector 8 (and claims 1000 sectors of an image of 200); the chain's second EBR
  // at sector 100 links as each case says.
  TinyVolume volume;
  volume.appendEntry(TinyVolume::rootParent, "LOGICAL.TXT", attrArchive, 0, 1);
  struct Case {
    const char* what;
    std::uint32_t link;  // the second EBR's link, from the extended partition's start
    const char* problem;
  };
  const Case cases[] = {
      {"a link back to an earlier EBR", 142, "loops"},
      {"a link to itself", 92, "loops"},
      {"a link outside the extended partition", 5000, "outside the extended partition"},
      {"a link beyond the image", 400, "outside the image"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> disk(512 * 200, 0);
    putSlot(disk, 0, 0, 0x05, 8, 1000);
    // The first EBR (sector 8): the volume 8 sectors on, and a link to sector 100.
    putSlot(disk, 8, 0, 0x01, 8, 64);
    putSlot(disk, 8, 1, 0x05, 92, 10);
    std::copy(volume.bytes.begin(), volume.bytes.begin() + 64 * 512, disk.begin() + 16 * 512);
    // The second EBR (sector 100): no drive, only the link of the case; a third (sector 150)
    // that links back to the second.
    putSlot(disk, 100, 1, 0x05, c.link, 10);
    putSlot(disk, 150, 1, 0x05, 92, 10);
    std::string error;
    auto drive = openImageBytes(disk, 5, error);
    ASSERT_NE(drive, nullptr) << c.what << ": " << error;
    EXPECT_EQ(namesOf(searchAll(*drive, "\\")), std::vector<std::string>{"LOGICAL.TXT"});
    EXPECT_EQ(openImageBytes(disk, 6, error), nullptr) << c.what;
    EXPECT_NE(error.find("partition 6 does not exist"), std::string::npos) << error;
    EXPECT_NE(error.find(c.problem), std::string::npos) << c.what << ": " << error;
  }
}

TEST(CraftedPartitionTables, GptHeadersAreCheckedBeforeTheyAreBelieved) {
  // A protective MBR and a GPT header at sector 1 whose array (one 128-byte entry at sector 2)
  // names a FAT12 volume at sector 8; each case spoils the header one way.
  TinyVolume volume;
  volume.appendEntry(TinyVolume::rootParent, "GPT.TXT", attrArchive, 0, 1);
  const auto build = [&](std::uint32_t entries, std::uint32_t entrySize, bool fixHeaderCrc,
                         bool fixArrayCrc) {
    std::vector<std::uint8_t> disk(512 * 80, 0);
    putSlot(disk, 0, 0, 0xEE, 1, 79);
    std::uint8_t* header = disk.data() + 512;
    std::memcpy(header, "EFI PART", 8);
    header[10] = 1;  // revision 1.0
    header[12] = 92;
    header[24] = 1;   // this header's sector
    header[32] = 79;  // the backup's
    header[72] = 2;   // the array's
    std::memcpy(header + 80, &entries, 4);
    std::memcpy(header + 84, &entrySize, 4);
    std::uint8_t* entry = disk.data() + 1024;
    const std::uint8_t basicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                        0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
    std::memcpy(entry, basicData, 16);
    entry[32] = 8;
    entry[40] = 8 + 63;
    std::copy(volume.bytes.begin(), volume.bytes.end(), disk.begin() + 8 * 512);
    const std::uint64_t arrayBytes = std::uint64_t{entries} * entrySize;
    if (fixArrayCrc && arrayBytes <= 512 * 6) {
      const std::uint32_t crc = image::crc32(entry, arrayBytes);
      std::memcpy(header + 88, &crc, 4);
    }
    if (fixHeaderCrc) {
      const std::uint32_t crc = image::crc32(header, 92);
      std::memcpy(header + 16, &crc, 4);
    }
    return disk;
  };
  std::string error;
  const std::vector<std::uint8_t> soundDisk = build(4, 128, true, true);  // outlives the drive
  auto sound = openImageBytes(soundDisk, 1, error);
  ASSERT_NE(sound, nullptr) << error;
  EXPECT_EQ(namesOf(searchAll(*sound, "\\")), std::vector<std::string>{"GPT.TXT"});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> disk;
    const char* reason;
  };
  const Case cases[] = {
      {"a wrong header checksum", build(4, 128, false, true), "header's checksum"},
      {"a wrong array checksum", build(4, 128, true, false), "array's checksum"},
      {"entries of 64 bytes", build(8, 64, true, true), "entry size"},
      {"an array of 4 GiB", build(0x02000000, 128, true, true), "too large"},
      {"an array past the image's end", build(30000, 128, true, true), "outside the image"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(openImageBytes(c.disk, 1, error), nullptr) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }
}

}  // namespace
}  // namespace kestan::testing
