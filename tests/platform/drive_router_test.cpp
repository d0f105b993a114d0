/*
 * Sends requests through a DriveRouter over two in-memory drives and checks which backend calls
 * they become. The router asks one callback for a letter's backend and another for its current
 * directory, resolves the path and passes it on without the letter. The drives log what they are
 * asked, so the tests clear a log, make a request and compare. One search is open at a time, so a
 * FoundEntry can be continued only until the next findFirst.
 */
#include "platform/drive_router.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/directory_summary.h"
#include "platform/dos_errors.h"
#include "support/memory_drive.h"

namespace kestan {
namespace {

using testing::FaultyDrive;
using testing::MemoryDrive;

// Two drives under one router: C: (current directory \SUB) and D:, with D: reached through a
// fault injector.
class DriveRouterTest : public ::testing::Test {
 protected:
  DriveRouterTest() {
    c.directory("\\SUB", 0x1234).file("\\SUB\\A.TXT", 10).file("\\SUB\\B.TXT", 20);
    c.file("\\ROOT.TXT", 1).file("\\HIDDEN.SYS", 2, attrHidden | attrSystem);
    d.directory("\\DATA").file("\\DATA\\X.BIN", 30).file("\\DATA\\Y.BIN", 40);
    d.space.freeClusters = 7;
    d.space.totalClusters = 9;
  }

  // The default mask admits hidden, system and directory entries, so a name left out of the result
  // was left out by the path or pattern.
  std::vector<std::string> names(const char* fileSpec, std::uint8_t mask = 0x16) {
    std::vector<std::string> found;
    FoundEntry entry;
    for (int result = router.findFirst(fileSpec, mask, entry); result == 0;
         result = router.findNext(entry)) {
      found.push_back(entry.name);
    }
    return found;
  }

  MemoryDrive c;
  MemoryDrive d;
  // Built from d, so it must be declared after it. Calls that get through still appear in d's log,
  // which is where the tests look for them.
  FaultyDrive faultyD{d};
  std::map<char, std::string> currentDirectories = {{'C', "\\SUB"}, {'D', "\\"}};
  // A null backend marks an unmapped letter. The directory pointer refers to the map's own string,
  // so it holds only while that map entry is unchanged.
  DriveRouter router{[this](char letter) -> DriveBackend* {
                       if (letter == 'C') return &c;
                       if (letter == 'D') return &faultyD;
                       return nullptr;
                     },
                     [this](char letter) -> const char* {
                       auto found = currentDirectories.find(letter);
                       return found == currentDirectories.end() ? nullptr : found->second.c_str();
                     }};
};

TEST_F(DriveRouterTest, SearchesGoToTheDriveWithTheDirectoryAndThePatternApart) {
  struct Case {
    const char* fileSpec;
    MemoryDrive* drive;
    const char* call;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"*.TXT", &c, "findFirst \\SUB\\ *.TXT", {"A.TXT", "B.TXT"}},
      {"..\\*.*", &c, "findFirst \\ *.*", {"SUB", "ROOT.TXT", "HIDDEN.SYS"}},
      {"d:data/x.*", &d, "findFirst \\DATA\\ X.*", {"X.BIN"}},
      {"D:\\DATA\\*.*", &d, "findFirst \\DATA\\ *.*", {".", "..", "X.BIN", "Y.BIN"}},
  };
  for (const Case& each : cases) {
    each.drive->calls.clear();
    EXPECT_EQ(names(each.fileSpec), each.names) << each.fileSpec;
    ASSERT_FALSE(each.drive->calls.empty()) << each.fileSpec;
    // Only the first logged call is compared, because the findNext calls of the same search follow
    // it.
    EXPECT_EQ(each.drive->calls.front(), each.call) << each.fileSpec;
  }
}

TEST_F(DriveRouterTest, SummariesAndNamesGoToTheDriveWithTheResolvedDirectory) {
  // In order: paths already resolved, sharing directories with the one before or not, and
  // paths that resolution changes, after one that shares their text.
  struct Case {
    const char* directoryPath;
    const char* call;  // nullptr: no call reaches the drive
  };
  // Keep the order: all cases use the same router, so a directory wrongly carried over from the
  // case before would show up as a wrong call.
  const Case cases[] = {
      {"C:\\SUB\\", "\\SUB\\"},
      {"C:\\SUB\\DEEP\\", "\\SUB\\DEEP\\"},
      {"C:\\SUB\\OTHER\\", "\\SUB\\OTHER\\"},
      {"C:\\", "\\"},
      {"C:\\SUB\\deep\\", "\\SUB\\DEEP\\"},
      {"C:\\SUB\\..\\SUB\\", "\\SUB\\"},
      {"C:\\SUB\\.\\OTHER\\", "\\SUB\\OTHER\\"},
      {"C:\\SUB\\\\OTHER\\", "\\SUB\\OTHER\\"},
      {"C:\\SUB/OTHER\\", "\\SUB\\OTHER\\"},
      {"c:\\SUB\\", "\\SUB\\"},
      {"OTHER\\", "\\SUB\\OTHER\\"},
      {"C:\\..\\", nullptr},
      {"E:\\SUB\\", nullptr},
  };
  FileSelection selection;
  DirectorySummary summary;
  for (const Case& each : cases) {
    c.calls.clear();
    // The answer is false whether or not the drive was asked, so only the log tells the two apart.
    EXPECT_FALSE(router.summariseDirectory(each.directoryPath, selection, summary));
    NativeNames names;
    EXPECT_FALSE(router.nativeNamesOf(each.directoryPath, names));
    if (each.call == nullptr) {
      EXPECT_TRUE(c.calls.empty()) << each.directoryPath;
      continue;
    }
    // A summary receives the directory with its final backslash and nativeNamesOf without it. The
    // root is a lone backslash and keeps it.
    std::string withoutBackslash = each.call;
    if (withoutBackslash.size() > 1) withoutBackslash.pop_back();
    const std::vector<std::string> expected = {std::string("summariseDirectory ") + each.call,
                                               "nativeNamesOf " + withoutBackslash};
    EXPECT_EQ(c.calls, expected) << each.directoryPath;
  }
  // A directory whose pattern would not fit a DOS path is left to the search.
  std::string deep = "C:\\";
  while (deep.size() < maxPathLength - 3) deep += "D\\";
  // The loop above stops at the first length of maxPathLength - 3 or more. The refusal has to come
  // from the router, so the drive's log must stay empty.
  c.calls.clear();
  EXPECT_FALSE(router.summariseDirectory(deep.c_str(), selection, summary));
  EXPECT_TRUE(c.calls.empty());
}

TEST_F(DriveRouterTest, UnmappedDrivesAndPathsAboveTheRootAreNotFound) {
  FoundEntry entry;
  // Three causes share one code: no such drive, a path above the root, and a directory that the
  // existing drive does not have.
  EXPECT_EQ(router.findFirst("E:\\*.*", 0, entry), dosPathNotFound);
  EXPECT_EQ(router.findFirst("C:\\..\\*.*", 0, entry), dosPathNotFound);
  EXPECT_EQ(router.findFirst("C:\\NONE\\*.*", 0, entry), dosPathNotFound);
  // No findFirst succeeded for this entry, so there is no search to continue and the answer is the
  // ordinary end.
  EXPECT_EQ(router.findNext(entry), dosNoMoreFiles);
}

TEST_F(DriveRouterTest, HandlesAreUniqueOverDrivesAndANewSearchAbandonsTheOld) {
  FoundEntry onC;
  ASSERT_EQ(router.findFirst("C:\\SUB\\*.*", 0, onC), 0);
  FoundEntry onD;
  ASSERT_EQ(router.findFirst("D:\\DATA\\*.*", 0, onD), 0);
  EXPECT_NE(onC.searchHandle, onD.searchHandle);
  // The search on C: was abandoned by the one on D:, even though each backend numbers its own
  // searches from 1.
  EXPECT_EQ(router.findNext(onC), dosNoMoreFiles);
  // With mask 0 the dot entries are left out, so findFirst already gave X.BIN and this call moves
  // on to Y.BIN.
  EXPECT_EQ(router.findNext(onD), 0);
  EXPECT_STREQ(onD.name, "Y.BIN");
  EXPECT_EQ(router.findNext(onD), dosNoMoreFiles);
  // The end closes the search: the backend is not asked again.
  d.calls.clear();
  EXPECT_EQ(router.findNext(onD), dosNoMoreFiles);
  EXPECT_TRUE(d.calls.empty());
}

TEST_F(DriveRouterTest, ABackendFailureEndsTheSearchAndVanishedEntriesAreSkipped) {
  // An entry that vanishes during the search does not end it: X.BIN is passed over and the result
  // begins with Y.BIN.
  faultyD.vanished = {"X.BIN"};
  EXPECT_EQ(names("D:\\DATA\\*.*", 0), std::vector<std::string>{"Y.BIN"});
  faultyD.vanished.clear();

  FoundEntry entry;
  // The injector counts calls over its whole life, so the target is set from the current count: +1
  // would be the findFirst below and +2 is the call after it.
  faultyD.failAt = faultyD.callCount() + 2;  // the first findNext
  ASSERT_EQ(router.findFirst("D:\\DATA\\*.*", 0, entry), 0);
  // A failure in the middle of a search reaches the caller as the ordinary end. A failing
  // findFirst hands on the backend's own code, as the last check shows.
  EXPECT_EQ(router.findNext(entry), dosNoMoreFiles);
  EXPECT_EQ(router.findNext(entry), dosNoMoreFiles);  // closed, not handed on
  faultyD.failAt = faultyD.callCount() + 1;
  faultyD.failureCode = dosPathNotFound;
  EXPECT_EQ(router.findFirst("D:\\DATA\\*.*", 0, entry), dosPathNotFound);
}

TEST_F(DriveRouterTest, DiskFreeByDriveNumber) {
  DiskSpace space;
  space.sectorsPerCluster = 99;
  // Numbers count from 1 for A:, so 1 and 5 are the unmapped A: and E:, and 27 lies past Z:. Zero
  // is refused too and does not stand for the current drive.
  for (int drive : {0, 1, 5, 27}) {
    EXPECT_EQ(router.getDiskFree(drive, space), dosInvalidDrive) << drive;
  }
  ASSERT_EQ(router.getDiskFree(4, space), 0);
  EXPECT_EQ(space.freeClusters, 7u);
  EXPECT_EQ(space.totalClusters, 9u);

  // A failing query leaves the figures as they were.
  DiskSpace untouched;
  untouched.freeClusters = 123;
  // The fault is set on the drive itself, and the router reports it as an invalid drive.
  d.failDiskFree = true;
  EXPECT_EQ(router.getDiskFree(4, untouched), dosInvalidDrive);
  EXPECT_EQ(untouched.freeClusters, 123u);
}

TEST_F(DriveRouterTest, FileStatusOfFullPathsWithoutWildcards) {
  struct Case {
    const char* path;
    PathKind kind;
    const char* call;  // what the backend was asked, or nullptr when it was not
  };
  const Case cases[] = {
      {"A.TXT", PathKind::File, "fileStatus \\SUB\\A.TXT"},
      {"C:\\SUB\\", PathKind::Directory, "fileStatus \\SUB"},
      {"C:\\", PathKind::Directory, "fileStatus \\"},
      {"C:\\SUB\\NONE", PathKind::Missing, "fileStatus \\SUB\\NONE"},
      {"C:\\SUB\\*.TXT", PathKind::Missing, nullptr},
      {"E:\\", PathKind::Missing, nullptr},
      {"C:\\..", PathKind::Missing, nullptr},
  };
  for (const Case& each : cases) {
    c.calls.clear();
    EXPECT_EQ(router.fileStatus(each.path), each.kind) << each.path;
    if (each.call == nullptr) {
      EXPECT_TRUE(c.calls.empty()) << each.path;
    } else {
      // The whole log is compared, so a second question to the drive for the same path would fail
      // as well.
      EXPECT_EQ(c.calls, std::vector<std::string>{each.call}) << each.path;
    }
  }
}

TEST_F(DriveRouterTest, FullPathsUseTheCurrentDriveAndItsDirectory) {
  char out[pathBufferSize];
  ASSERT_NE(router.makeFullPath(out, "a.txt", sizeof out), nullptr);
  EXPECT_STREQ(out, "C:\\SUB\\A.TXT");
  router.setCurrentDrive('D');
  // An empty name stands for the current directory of the current drive, which is now the root of
  // D:.
  ASSERT_NE(router.makeFullPath(out, "", sizeof out), nullptr);
  EXPECT_STREQ(out, "D:\\");
  EXPECT_EQ(names("DATA\\*.BIN"), (std::vector<std::string>{"X.BIN", "Y.BIN"}));
  // A buffer too small for the result, and none at all.
  char small[5];
  // D:\DATA needs 8 bytes with its terminating zero and only 5 are there, so the result is null,
  // not a shortened path.
  EXPECT_EQ(router.makeFullPath(small, "DATA", sizeof small), nullptr);
  EXPECT_EQ(router.makeFullPath(out, "x", 0), nullptr);
}

}  // namespace
}  // namespace kestan
