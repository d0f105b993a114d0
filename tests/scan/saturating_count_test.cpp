// Counting a file into the totals holds every figure at INT64_MAX instead of wrapping.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "model/settings.h"
#include "scan/file_selection.h"

namespace kestan {
namespace {

constexpr std::int64_t most = INT64_MAX;

TEST(SaturatingCount, FiguresNearTheLargestHoldThere) {
  resetSettings();
  struct Case {
    std::int64_t before;  // every figure of the record before
    std::int64_t size;    // the file's size
    std::int64_t bytes;   // the size total after
    std::int64_t allocated;
    std::int64_t count;  // the file count (and each attribute count) after
  };
  const Case cases[] = {
      {0, 100, 100, 4096, 1},
      {0, most, most, most, 1},
      {0, most - 1, most - 1, most, 1},
      {most, 1, most, most, most},
      {most - 1, 1, most, most, most},
      {most - 100, 200, most, most, most - 99},
      {5, 0, 5, 5, 6},
  };
  for (const Case& c : cases) {
    DirTotals record;
    for (std::int64_t* figure :
         {&record.fileCount, &record.totalBytes, &record.allocatedBytes, &record.hiddenCount,
          &record.executableCount, &record.readOnlyCount, &record.systemCount, &record.bigCount,
          &record.archiveCount}) {
      *figure = c.before;
    }
    record.clusterBytes = 4096;
    FoundEntry entry;
    std::strcpy(entry.name, "A.EXE");
    entry.size = c.size;
    entry.attributes = attrHidden | attrReadOnly | attrSystem | attrArchive;
    countFile(record, entry);
    EXPECT_EQ(record.totalBytes, c.bytes) << c.before << " + " << c.size;
    EXPECT_EQ(record.allocatedBytes, c.allocated) << c.before << " + " << c.size;
    for (std::int64_t figure : {record.fileCount, record.hiddenCount, record.executableCount,
                                record.readOnlyCount, record.systemCount, record.archiveCount}) {
      EXPECT_EQ(figure, c.count) << c.before << " + " << c.size;
    }
  }
  resetSettings();
}

}  // namespace
}  // namespace kestan
