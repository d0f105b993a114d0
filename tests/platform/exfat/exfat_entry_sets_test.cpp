// Entry set checksums checked many sets at once: every set of a run of sets of mixed lengths is
// checked, whichever lane of a group it falls in and however long it runs past the others.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/exfat/exfat_volume.h"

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

}  // namespace
}  // namespace kestan::testing
