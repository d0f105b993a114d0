// The volume search over two made-up file systems, so that the rules are seen apart from any
// real one: the bare volume first, then (without a number) the partitions a file system claims,
// in order; a numbered partition whatever its type; whose refusal is told; the retry over larger
// sectors; and what a read that fails at a given byte does to each step.
#include "platform/image/volume_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/image/container.h"
#include "platform/image/faulty_source.h"
#include "platform/image/partition_table.h"

namespace kestan::testing {
namespace {

using image::FileSystem;
using image::FoundVolume;
using image::MemoryImage;
using image::VolumeProbe;
using image::VolumeRange;

// A made-up volume: a four-byte tag, then its sector size (two bytes); a sixth byte 'X' marks
// it damaged.
template <char A, char B, char C, std::uint8_t claimedType>
struct TaggedFileSystem {
  static bool claims(const image::PartitionEntry& entry) { return entry.mbrType == claimedType; }
  static bool probe(const image::ImageSource& disk, VolumeRange range, VolumeProbe& probe) {
    std::uint8_t sector[512];
    const char name[] = {A, B, C, '\0'};
    if (disk.readInto(range.offset, sizeof sector, sector) != sizeof sector) {
      probe.reason = std::string(name) + " sector cannot be read";
      return false;
    }
    if (sector[0] != A || sector[1] != B || sector[2] != C || sector[3] != '!') {
      probe.reason = std::string("no ") + name + " tag";
      return false;
    }
    probe.recognised = true;
    if (sector[6] == 'X') {
      probe.reason = std::string(name) + " volume is damaged";
      return false;
    }
    probe.sectorBytes = image::read16(sector + 4);
    return true;
  }
  static std::unique_ptr<DriveBackend> open(std::shared_ptr<const image::ImageSource>, VolumeRange,
                                            LocalProbe, std::string& error) {
    error = "not opened in these tests";
    return nullptr;
  }
  static constexpr FileSystem fileSystem{"tagged", claims, probe, open, nullptr};
};

using One = TaggedFileSystem<'O', 'N', 'E', 0x11>;
using Tag = TaggedFileSystem<'T', 'A', 'G', 0x42>;
const FileSystem* const both[] = {&One::fileSystem, &Tag::fileSystem};

struct Disk {
  std::vector<std::uint8_t> bytes;
  explicit Disk(std::size_t sectors) : bytes(sectors * 512, 0) {}
  void tag(std::uint64_t offset, const char* name, std::uint16_t sectorBytes = 512,
           bool damaged = false) {
    std::memcpy(bytes.data() + offset, name, 3);
    bytes[offset + 3] = '!';
    bytes[offset + 4] = static_cast<std::uint8_t>(sectorBytes);
    bytes[offset + 5] = static_cast<std::uint8_t>(sectorBytes >> 8);
    if (damaged) bytes[offset + 6] = 'X';
  }
  // An entry of the table in the sector at sectorOffset (the MBR or an EBR).
  void entry(std::uint64_t sectorOffset, int slot, std::uint8_t type, std::uint32_t start,
             std::uint32_t count) {
    std::uint8_t* p = bytes.data() + sectorOffset + 446 + 16 * slot;
    p[4] = type;
    for (int i = 0; i < 4; ++i) {
      p[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
      p[12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    }
    bytes[sectorOffset + 510] = 0x55;
    bytes[sectorOffset + 511] = 0xAA;
  }
};

struct Outcome {
  bool found = false;
  const FileSystem* fileSystem = nullptr;
  VolumeRange range;
  std::string error;
};

Outcome search(const image::ImageSource& disk, int partition) {
  Outcome outcome;
  FoundVolume found;
  outcome.found = image::findVolume(disk, partition, both, found, outcome.error);
  outcome.fileSystem = found.fileSystem;
  outcome.range = found.range;
  return outcome;
}

Outcome search(const Disk& disk, int partition) {
  return search(MemoryImage(disk.bytes), partition);
}

TEST(VolumeSearch, ABareVolumeIsAskedOfEachFileSystemInTurn) {
  Disk disk(8);
  disk.tag(0, "TAG");
  Outcome bare = search(disk, 0);
  ASSERT_TRUE(bare.found) << bare.error;
  EXPECT_EQ(bare.fileSystem, &Tag::fileSystem);
  EXPECT_EQ(bare.range, (VolumeRange{0, 0}));

  // Nobody's: the first file system's reason; damaged: the reason of the one it belongs to.
  EXPECT_EQ(search(Disk(8), 0).error, "no ONE tag");
  disk.tag(0, "TAG", 512, true);
  EXPECT_EQ(search(disk, 0).error, "TAG volume is damaged");
}

TEST(VolumeSearch, WithoutANumberTheFirstClaimedPartitionThatIsAVolumeIsTaken) {
  Disk disk(64);
  disk.entry(0, 0, 0x07, 4, 8);   // TAG's volume, but a type nobody claims
  disk.entry(0, 1, 0x42, 12, 8);  // claimed by TAG, holds nothing
  disk.entry(0, 2, 0x11, 20, 8);  // claimed by ONE, holds its volume
  disk.tag(4 * 512, "TAG");
  disk.tag(20 * 512, "ONE");
  Outcome first = search(disk, 0);
  ASSERT_TRUE(first.found) << first.error;
  EXPECT_EQ(first.fileSystem, &One::fileSystem);
  EXPECT_EQ(first.range, (VolumeRange{20 * 512, 8 * 512}));

  // A number takes its partition whatever the type says.
  Outcome numbered = search(disk, 1);
  ASSERT_TRUE(numbered.found) << numbered.error;
  EXPECT_EQ(numbered.fileSystem, &Tag::fileSystem);
  EXPECT_EQ(numbered.range, (VolumeRange{4 * 512, 8 * 512}));

  // No claimed partition holds a volume: the first claimed one's reason.
  disk.bytes[20 * 512] = 0;
  EXPECT_EQ(search(disk, 0).error, "partition 2: no TAG tag");
}

TEST(VolumeSearch, RefusalsSayWhatIsWrongWithTheNumberOrThePartition) {
  Disk disk(64);
  disk.entry(0, 0, 0x42, 4, 8);
  disk.entry(0, 1, 0x05, 16, 16);  // extended, with no logical drives
  disk.entry(0, 3, 0x11, 40, 8);
  const struct {
    int partition;
    const char* error;
  } cases[] = {
      {257, "partition number must be 0 to 256"},
      {-1, "partition number must be 0 to 256"},
      {1, "partition 1: no ONE tag"},  // nobody's: the first file system's reason
      {2, "partition 2 is an extended partition"},
      {3, "partition 3 is empty"},
      {5, "partition 5 does not exist (the MBR lists 3 partitions)"},
  };
  for (const auto& c : cases) EXPECT_EQ(search(disk, c.partition).error, c.error) << c.partition;
  EXPECT_EQ(search(Disk(8), 1).error, "the image has no partition table");
  Disk tiny(1);
  tiny.bytes.resize(100);
  EXPECT_EQ(search(tiny, 0).error, "the image is shorter than one sector");
}

TEST(VolumeSearch, ATableInLargerSectorsIsBelievedForAVolumeOfThatSectorSize) {
  // The entry says sectors 2 to 5: nothing at 1024 in 512-byte sectors, a volume at 8192 in
  // 4096-byte ones.
  Disk disk(48);
  disk.entry(0, 0, 0x42, 2, 4);
  disk.tag(8192, "TAG", 4096);
  Outcome found = search(disk, 1);
  ASSERT_TRUE(found.found) << found.error;
  EXPECT_EQ(found.range, (VolumeRange{8192, 16384}));
  // A volume of 512-byte sectors there is not the partition's.
  disk.tag(8192, "TAG", 512);
  EXPECT_EQ(search(disk, 1).error, "partition 1: no ONE tag");
}

TEST(VolumeSearch, AReadThatFailsAtAByteEndsTheStepThatNeedsIt) {
  // A primary extended partition at sector 8 whose one logical drive (sector 9) holds TAG.
  Disk disk(32);
  disk.entry(0, 0, 0x05, 8, 16);
  disk.entry(8 * 512, 0, 0x42, 1, 8);
  disk.tag(9 * 512, "TAG");
  auto memory = std::make_shared<MemoryImage>(disk.bytes);
  const struct {
    std::uint64_t faultAt;
    FaultySource::Fault fault;
    const char* error;  // empty: found
  } cases[] = {
      {100, FaultySource::Fault::ShortRead, "the first sector cannot be read"},
      {8 * 512 + 300, FaultySource::Fault::Failure,
       "partition 5 does not exist (the MBR lists 1 partition) (the chain of logical drives "
       "leads outside the image)"},
      {9 * 512 + 511, FaultySource::Fault::ShortRead, "partition 5: ONE sector cannot be read"},
      {10 * 512, FaultySource::Fault::Failure, ""},
  };
  for (const auto& c : cases) {
    FaultySource faulty(memory, c.faultAt, c.fault);
    const Outcome outcome = search(faulty, 5);
    EXPECT_EQ(outcome.error, c.error) << c.faultAt;
    EXPECT_EQ(outcome.found, *c.error == '\0') << c.faultAt;
    if (*c.error != '\0') {
      EXPECT_GT(faulty.faultsMet(), 0u) << c.faultAt;
    }
  }
}

TEST(Containers, ARawImageIsReadAsItIs) {
  auto raw = std::make_shared<MemoryImage>(Disk(4).bytes);
  std::string error;
  EXPECT_EQ(image::openContainer(raw, error), raw);
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace kestan::testing
