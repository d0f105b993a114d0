/*
 * Checks how splitPartitionSuffix divides a text such as "/img/disk.img@2" at its last "@" into a
 * path and a partition number from 1 to 256, and refuses a text with no such number.
 */
#include "platform/partition_number.h"

#include <gtest/gtest.h>

namespace kestan {
namespace {

TEST(PartitionNumber, TheSuffixOfAMappingNamesThePartition) {
  const struct {
    const char* text;
    bool split;
    const char* path;
    int partition;
  } cases[] = {
      {"/img/disk.img@2", true, "/img/disk.img", 2},
      {"/img/disk.img@5", true, "/img/disk.img", 5},
      {"/img/disk.img@256", true, "/img/disk.img", 256},
      {"/img/a@3@1", true, "/img/a@3", 1},
      {"/img/disk.img", false, "", 0},
      {"/img/disk.img@0", false, "", 0},  // partition numbers start at 1
      {"@1", false, "", 0},               // no path before the "@"
      {"/img/disk.img@257", false, "", 0},
      {"/img/disk.img@1000", false, "", 0},
      {"/img/disk.img@05", false, "", 0},
      {"/img/disk.img@", false, "", 0},
      {"/img/disk.img@2x", false, "", 0},
  };
  for (const auto& c : cases) {
    // Set anew for each case: a refused text must come back with the path empty and the number 0,
    // so nothing from an accepted case may linger.
    std::string path;
    int partition = 0;
    EXPECT_EQ(splitPartitionSuffix(c.text, path, partition), c.split) << c.text;
    EXPECT_EQ(path, c.path) << c.text;
    EXPECT_EQ(partition, c.partition) << c.text;
  }
}

}  // namespace
}  // namespace kestan
