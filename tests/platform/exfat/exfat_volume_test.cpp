// Reading an exFAT volume's directories: entry set checksums checked many sets at once (every
// set of a run of sets of mixed lengths, whichever lane of a group it falls in and however long
// it runs past the others), and directories read from clusters held in memory.
#include "platform/exfat/exfat_volume.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "exfat_test_image.h"
#include "platform/image/image_source.h"

namespace kestan::testing {
namespace {

// The checksum as a plain loop: rotate right by one and add each byte, the checksum's own two
// bytes left out.
std::uint16_t plainChecksum(const std::uint8_t* set, std::size_t count) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < count * exfat::entryBytes; ++i) {
    if (i == 2 || i == 3) continue;
    sum = static_cast<std::uint16_t>(((sum & 1) != 0 ? 0x8000 : 0) + (sum >> 1) + set[i]);
  }
  return sum;
}

// Sets of the given entry counts, one after another, of random bytes with sound checksums (the
// second byte of each gives its count, as entrySetsSound reads it); starts gets where each
// begins.
std::vector<std::uint8_t> soundSets(const std::vector<std::size_t>& counts, std::mt19937& random,
                                    std::vector<std::size_t>& starts) {
  std::vector<std::uint8_t> sets;
  starts.clear();
  for (std::size_t count : counts) {
    const std::size_t at = sets.size();
    starts.push_back(at);
    for (std::size_t i = 0; i < count * exfat::entryBytes; ++i) {
      sets.push_back(static_cast<std::uint8_t>(random()));
    }
    sets[at] = 0x85;
    sets[at + 1] = static_cast<std::uint8_t>(count - 1);
    const std::uint16_t sum = plainChecksum(sets.data() + at, count);
    sets[at + 2] = static_cast<std::uint8_t>(sum & 0xFF);
    sets[at + 3] = static_cast<std::uint8_t>(sum >> 8);
  }
  return sets;
}

TEST(ExfatEntrySets, EverySetOfAMixedRunIsCheckedWhereverItFalls) {
  // Runs shorter than a group, a group exactly, a group and a few more; lengths alike and far
  // apart (a set of 19 entries beside ones of 2).
  const std::vector<std::vector<std::size_t>> runs = {
      {3},
      {2, 3},
      {3, 3, 3, 3, 3, 3, 3},
      {2, 3, 4, 5, 6, 7, 8, 9},
      {19, 2, 2, 2, 2, 2, 2, 2, 3},
      {3, 4, 3, 3, 19, 3, 3, 3, 3, 5, 3, 2, 3, 3, 3, 3, 3},
  };
  std::mt19937 random(26);
  for (const std::vector<std::size_t>& counts : runs) {
    std::vector<std::size_t> starts;
    const std::vector<std::uint8_t> sound = soundSets(counts, random, starts);
    EXPECT_TRUE(exfat::entrySetsSound(sound)) << counts.size() << " sets";
    for (std::size_t set = 0; set < counts.size(); ++set) {
      // A bit changed in the set's first bytes, its checksum, and its very last byte.
      const std::size_t length = counts[set] * exfat::entryBytes;
      for (std::size_t offset : {std::size_t{4}, std::size_t{2}, length - 1}) {
        std::vector<std::uint8_t> damaged = sound;
        damaged[starts[set] + offset] ^= 0x10;
        EXPECT_FALSE(exfat::entrySetsSound(damaged))
            << counts.size() << " sets, set " << set << ", byte " << offset;
      }
    }
  }
}

// A directory's entries as a search would tell them apart.
std::vector<std::string> described(const exfat::DirectoryContents& contents) {
  std::vector<std::string> lines;
  for (const exfat::DirectoryItem& item : contents.items) {
    lines.push_back(std::string(contents.nameOf(item)) + " " + std::to_string(item.attributes) +
                    " " + std::to_string(item.extent.firstCluster) + " " +
                    std::to_string(item.extent.dataLength));
  }
  return lines;
}

TEST(ExfatVolume, DirectoriesReadFromHeldClustersAreThoseReadAlone) {
  // Subdirectories side by side: of one cluster, of three in a run, of three chained in the FAT
  // in the reverse of their order, and one more; each with sets across its clusters.
  ExfatBuilder builder;
  const int r = ExfatBuilder::root;
  const int directories[] = {builder.addDirectory(r, u"one"), builder.addDirectory(r, u"run", 3),
                             builder.addDirectory(r, u"chained", 3, true),
                             builder.addDirectory(r, u"last")};
  for (int directory : directories) {
    for (int i = 0; i < 14; ++i) {
      builder.addFile(directory, u"a file named " + std::u16string(1, u'a' + i) + u".txt",
                      static_cast<std::uint64_t>(i) * 10);
    }
  }
  std::vector<std::uint8_t> bytes = builder.build();
  const auto image = std::make_shared<image::MemoryImage>(std::span<const std::uint8_t>(bytes));
  exfat::ExfatLayout layout;
  std::string error;
  ASSERT_TRUE(exfat::readBootRegion(*image, 0, 0, layout, error)) << error;
  exfat::ExfatVolume volume(image, layout);
  ASSERT_TRUE(volume.open(error)) << error;
  exfat::DirectoryContents root;
  ASSERT_TRUE(volume.readDirectory(exfat::Extent{layout.rootCluster, 0, false}, root, error));
  std::vector<exfat::Extent> extents;
  std::vector<std::vector<std::string>> alone;
  for (const exfat::DirectoryItem& item : root.items) {
    exfat::DirectoryContents contents;
    ASSERT_TRUE(volume.readDirectory(item.extent, contents, error)) << error;
    extents.push_back(item.extent);
    alone.push_back(described(contents));
  }
  ASSERT_EQ(extents.size(), 4u);
  const std::uint32_t first = builder.firstCluster(directories[0]);
  const std::uint32_t end = builder.firstCluster(directories[3]) + 1;
  // All of them; from the middle of the run; the chain's clusters in part; one cluster; past
  // the end of the volume; none.
  const struct {
    std::uint32_t first;
    std::uint32_t count;
  } holds[] = {
      {first, end - first},
      {builder.firstCluster(directories[1]) + 1, 4},
      {builder.firstCluster(directories[2]), 2},
      {first, 1},
      {builder.usedClusters(), builder.clusterCount()},
      {0, 5},
  };
  for (std::size_t slot : {std::size_t{0}, std::size_t{7}}) {
    for (const auto& hold : holds) {
      volume.holdClusters(slot, hold.first, hold.count);
      for (std::size_t i = 0; i < extents.size(); ++i) {
        exfat::DirectoryContents contents;
        ASSERT_TRUE(volume.readDirectory(extents[i], contents, error)) << error;
        EXPECT_EQ(described(contents), alone[i])
            << "directory " << i << ", held " << hold.first << " +" << hold.count;
      }
    }
    volume.holdClusters(slot, 0, 0);
  }
}

}  // namespace
}  // namespace kestan::testing
