// The counts and sums of the totals hold at INT64_MAX instead of wrapping, and are never
// negative, however large the sizes a drive reports.
#include <gtest/gtest.h>

#include <cstdint>

#include "model/dir_totals.h"

namespace kestan {
namespace {

constexpr std::int64_t most = INT64_MAX;

TEST(SaturatingSums, RoundingToClustersHoldsAtTheLargestFigure) {
  // The largest figure is 2^63 - 1, so most - 4095 is the last multiple of 4096 that fits and
  // stays as it is. One byte more would need 2^63 and is held at the maximum instead. Negative
  // sizes are treated like 0 and take one cluster, and a cluster size of 0 leaves the figure
  // unrounded.
  struct Case {
    std::int64_t bytes;
    std::int64_t clusterBytes;
    std::int64_t rounded;
  };
  const Case cases[] = {
      {0, 4096, 4096},
      {1, 4096, 4096},
      {4096, 4096, 4096},
      {4097, 4096, 8192},
      {most, 1, most},
      {most, 4096, most},
      {most - 4095, 4096, most - 4095},
      {most - 4094, 4096, most},
      {most / 4096 * 4096, 4096, most / 4096 * 4096},
      {most / 4096 * 4096 + 1, 4096, most},
      {most, most, most},
      {1, most, most},
      {most, 0, most},
      {-1, 512, 512},
      {INT64_MIN, 512, 512},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roundToClusters(c.bytes, c.clusterBytes), c.rounded)
        << c.bytes << " in clusters of " << c.clusterBytes;
  }
}

TEST(SaturatingSums, SubdirectoryTotalsHoldAtTheLargestFigure) {
  struct Case {
    std::int64_t parent;
    std::int64_t child;
    std::int64_t sum;
  };
  // The last row adds 2^62 to itself, which passes the maximum by exactly one.
  const Case cases[] = {
      {0, 0, 0},       {1, 2, 3},           {most, 0, most},    {0, most, most},
      {most, 1, most}, {most - 1, 1, most}, {most, most, most}, {most / 2 + 1, most / 2 + 1, most},
  };
  for (const Case& c : cases) {
    DirTotals parent;
    DirTotals child;
    // Every figure gets the same start value, so one that is added without the limit, or left out
    // of the sum, fails by itself.
    std::int64_t* parentFigures[] = {
        &parent.fileCount,   &parent.totalBytes,      &parent.allocatedBytes,
        &parent.hiddenCount, &parent.executableCount, &parent.readOnlyCount,
        &parent.systemCount, &parent.bigCount,        &parent.archiveCount};
    std::int64_t* childFigures[] = {
        &child.fileCount,   &child.totalBytes,      &child.allocatedBytes,
        &child.hiddenCount, &child.executableCount, &child.readOnlyCount,
        &child.systemCount, &child.bigCount,        &child.archiveCount};
    for (std::int64_t* figure : parentFigures) *figure = c.parent;
    for (std::int64_t* figure : childFigures) *figure = c.child;
    addSubdirTotals(parent, child);
    addSubdirTotals(parent, child);  // twice: held, not wrapped, on the second add too
    // The test's own sum must not overflow either, so the room left is compared first. For 1 and 2
    // the first add gives 3 and the second 5; for most - 1 and 1 both give most.
    const std::int64_t twice = c.sum > most - c.child ? most : c.sum + c.child;
    for (std::int64_t* figure : parentFigures) {
      EXPECT_EQ(*figure, twice) << c.parent << " + " << c.child << " twice";
      EXPECT_GE(*figure, 0);
    }
  }
}

}  // namespace
}  // namespace kestan
