// Whole runs on the in-memory volume: switches in, report or command lines out.
#include <gtest/gtest.h>

#include <string>

#include "model/settings.h"
#include "report/pager.h"
#include "run/driver.h"
#include "scan/name_pool.h"
#include "support/example_tree.h"
#include "support/memory_volume.h"

namespace kestan {
namespace {

using testing::MemoryVolume;
using testing::ProgramExit;
using testing::readable;

// status stays 0 when runProgram returns without a ProgramExit.
struct RunResult {
  int status = 0;
  std::string output;  // after the two banner lines, tree characters made readable
};

// Each test gets a fresh volume, but the runs inside one test share it: files added and drive
// figures changed stay in force for the following runs.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetColumnTable();
    resetPager();
    // The example tree, every file dated 3-5-92, clusters of 2048 bytes: 21 clusters used
    // by the tree, 10 unaccounted.
    testing::addExampleTree(dos, testing::dosDate(1992, 3, 5)).totalClusters = 1031;
  }

  // Pass false for skipBanner when the tail asks for command lines. That output has no banner, and
  // its first two commands would be cut off instead.
  RunResult run(const std::string& tail, bool skipBanner = true) {
    dos.tail = tail;
    // Output and calls pile up on the shared volume, so they are cleared to leave just those of
    // this run.
    dos.output.clear();
    dos.calls.clear();
    resetPager();
    RunResult result;
    try {
      runProgram(dos);
    } catch (const ProgramExit& exit) {
      result.status = exit.status;
    }
    // Checked after each run, also one that a ProgramExit cut short: the name pool must be empty
    // in either case.
    EXPECT_EQ(namePool.poolCount, 0);
    std::string output = dos.output;
    if (skipBanner) {
      // Each pass removes one line. Without a newline, find() gives npos, adding 1 wraps it to 0,
      // and nothing is erased.
      for (int i = 0; i < 2; ++i) output.erase(0, output.find('\n') + 1);
    }
    result.output = readable(output);
    return result;
  }

  MemoryVolume dos;
};

const std::string title = std::string(20, ' ') + "   nmbr\n";
// 1000 free clusters of 2048 bytes.
const std::string freeLine = " 2,048,000 bytes available on C\n";
// The 10 clusters that are neither free nor used by the tree: 1031 - 1000 - 21 = 10, and 10 * 2048
// = 20,480.
const std::string unaccounted =
    "    20,480 bytes unaccounted for -- overallocated subdirectories, lost chains\n"
    "            or files open by another process\n";

// Mode T draws the tree without sums, while the other modes add "& subs" lines. For UTIL that is 3
// + 1 = 4, and for the root 2 + 5 + 4 + 4 = 15. S lists the directories with files of their own,
// and N those without.
TEST_F(ProgramTest, ReportModesOnTheExampleTree) {
  struct Case {
    const char* mode;
    std::string lines;
    // Whether the line on unaccounted space is expected. S and N leave it out, though they walk
    // the same tree.
    bool wholeVolume;
  } cases[] = {
      {"T",
       "C:\\*.*                    2\n"
       "+-DOS                     5\n"
       "+-UTIL                     \n"
       "| +-A                     3\n"
       "| `-B                      \n"
       "|   `-B1                  1\n"
       "`-WORK                    4\n",
       true},
      {"A",
       "C:\\*.*                    2\n"
       "+-DOS                     5\n"
       "+-UTIL                     \n"
       "| +-A                     3\n"
       "| +-B                      \n"
       "| | +-B1                  1\n"
       "| +-B & subs              1\n"
       "+-UTIL & subs             4\n"
       "+-WORK                    4\n"
       "C:\\*.* & subs            15\n",
       true},
      {"S",
       "C:\\*.*                    2\n"
       "+-DOS                     5\n"
       "| ,-A                     3\n"
       "| | ,-B1                  1\n"
       "| +-B & subs              1\n"
       "+-UTIL & subs             4\n"
       "+-WORK                    4\n"
       "C:\\*.* & subs            15\n",
       false},
      {"N",
       ",-UTIL                     \n"
       "| +-B                      \n"
       "+-UTIL & subs              \n"
       "C:\\*.* & subs              \n",
       false},
      {"1",
       "C:\\*.*                    2\n"
       "+-DOS                     5\n"
       "+-UTIL & subs             4\n"
       "+-WORK                    4\n"
       "C:\\*.* & subs            15\n",
       true},
      {"2",
       "C:\\*.*                    2\n"
       "+-DOS                     5\n"
       "+-UTIL                     \n"
       "| +-A                     3\n"
       "| +-B & subs              1\n"
       "+-UTIL & subs             4\n"
       "+-WORK                    4\n"
       "C:\\*.* & subs            15\n",
       true},
  };
  for (const Case& c : cases) {
    resetPager();
    RunResult result = run(std::string("C:\\ -FN20C7 -R") + c.mode);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, title + c.lines + freeLine + (c.wholeVolume ? unaccounted : ""))
        << "mode " << c.mode;
  }
}

TEST_F(ProgramTest, CommandLinesComeChildrenFirst) {
  // A directory can be removed only when it is empty, so RD works on a whole tree only if each
  // child is named before its parent.
  RunResult result = run("C:\\ -O\"RD %F%\"", false);
  EXPECT_EQ(result.output,
            "RD C:\\DOS\\*.*\nRD C:\\UTIL\\A\\*.*\nRD C:\\UTIL\\B\\B1\\*.*\nRD C:\\UTIL\\B\\*.*\n"
            "RD C:\\UTIL\\*.*\nRD C:\\WORK\\*.*\nRD C:\\*.*\n");
  // Only the directories the report mode selects get a command.
  result = run("C:\\ -RN -O\"RD %P%\"", false);
  // UTIL and B are the two directories without files of their own. %P% gives the path with its
  // closing backslash and without the pattern.
  EXPECT_EQ(result.output, "RD C:\\UTIL\\B\\\nRD C:\\UTIL\\\n");
}

TEST_F(ProgramTest, CommandLinesAreNeverCut) {
  // Each line names its own directory whole, however long: a line cut at a fixed length
  // would name a parent instead.
  std::string path = "C:\\WORK";
  // Each level adds 7 characters to the 7 of C:\WORK, so 20 levels make 147, and \*.* brings the
  // search path to 151.
  for (int depth = 0; depth < 20; ++depth) path += "\\LEVEL" + std::to_string(depth % 10);
  std::string create = "C:\\WORK";
  for (int depth = 0; depth < 20; ++depth) {
    create += "\\LEVEL" + std::to_string(depth % 10);
    dos.addDirectory(create);
  }
  // The new directories hold no files, so -RN selects them, and the deepest one comes out first.
  RunResult result = run("C:\\WORK -RN -O\"copy %F% %F%\"", false);
  const std::string searchPath = path + "\\*.*";
  // The 7 stands for "copy ", the blank between the two paths and the newline.
  EXPECT_EQ(result.output.substr(0, 7 + 2 * searchPath.size()),
            "copy " + searchPath + " " + searchPath + "\n");
  // Guards the test itself: shorter level names would make the lines too short to prove anything.
  EXPECT_GT(searchPath.size(), 150u);
}

TEST_F(ProgramTest, DefaultLayoutFullEntry) {
  dos.addFile("C:\\DOS\\RUN.EXE", 600000, attrArchive | attrReadOnly | attrHidden,
              testing::dosDate(2026, 12, 22));
  // The size is 5 * 100 + 600,000. With overhead, the large file takes 293 clusters, the five
  // small ones one each and the directory itself one: 299 * 2048 = 612,352.
  RunResult result = run("C:\\DOS -RT");
  const std::string expected =
      std::string(20, ' ') + "   nmbr  exec  #big   #arc        size     w/ohead last upd\n" +
      "C:\\DOS\\*.*                6     1     1      6     600,500     612,352 12-22-26\n" +
      std::string(28, ' ') + " READONLY: 1\n" + std::string(28, ' ') + " HIDDEN: 1\n" + freeLine;
  EXPECT_EQ(result.output, expected);
}

TEST_F(ProgramTest, NoSubdirectoriesAndPatternAreas) {
  RunResult flat = run("C:\\ -S -FN20C7");
  EXPECT_EQ(flat.output, title + "C:\\*.*                    2\n" + freeLine);

  dos.addFile("C:\\UTIL\\A\\NOTE.DOC", 10);
  // The area names no drive, so the current one, C, is put in front. The pattern limits which
  // files are counted, not which subdirectories are visited, so B and B1 are listed with empty
  // counts.
  RunResult pattern = run("\\UTIL\\*.DOC -FN20C7 -RT");
  EXPECT_EQ(pattern.output, title +
                                "C:\\UTIL\\*.DOC              \n"
                                "+-A                       1\n"
                                "`-B                        \n"
                                "  `-B1                     \n" +
                                freeLine);
  // The subdirectories come from a separate "*.*" search; each level is searched twice.
  int searches = 0;
  for (const std::string& call : dos.calls) {
    if (call.rfind("findFirst", 0) == 0) ++searches;
  }
  // Four directories, UTIL, A, B and B1, with two searches each.
  EXPECT_EQ(searches, 8);
  EXPECT_EQ(dos.maxOpenSearches, 1);
}

TEST_F(ProgramTest, SummaryLinesAndWhatSuppressesThem) {
  // The line on unaccounted space needs a run that sees the whole volume. Each tail in the loop
  // below leaves something out, by area, pattern, exclusion, criterion, depth or report mode, so a
  // difference would prove nothing.
  EXPECT_NE(run("C:\\").output.find(unaccounted), std::string::npos);
  for (const char* tail : {"C:\\UTIL", "C:\\*.TXT", "C:\\ -X*.BAK", "C:\\ -CH", "C:\\ -S",
                           "C:\\ -RS", "C:\\ -RN", "C:\\ -CG1"}) {
    RunResult result = run(tail);
    EXPECT_NE(result.output.find(freeLine), std::string::npos) << tail;
    EXPECT_EQ(result.output.find("unaccounted"), std::string::npos) << tail;
  }
  // 1000 free and 21 used clusters add up exactly, so there is nothing to report.
  dos.drive('C').totalClusters = 1021;
  EXPECT_EQ(run("C:\\").output.find("bytes unaccounted"), std::string::npos);
  // Now 1021 clusters are free or used on a volume of 1011, and the 10 too many make 20,480 bytes.
  dos.drive('C').totalClusters = 1011;
  EXPECT_NE(run("C:\\").output.find("\n    20,480 bytes overcommitted -- crosslinked files or "
                                    "directory errors\n"),
            std::string::npos);
  dos.drive('C').totalClustersKnown = false;
  EXPECT_EQ(run("C:\\").output.find("overcommitted"), std::string::npos);

  // These figures stay in force for the rest of the test, which is why the later runs report 0
  // bytes available.
  dos.drive('C').freeClusters = 0;
  dos.drive('C').totalClustersKnown = true;
  dos.drive('C').totalClusters = 21;
  RunResult full = run("C:\\ -M4 -S");
  EXPECT_NE(full.output.find("\n            0 bytes available on C\n"), std::string::npos);

  // DOS has files and no subdirectories, so mode N selects nothing, and a message takes the place
  // of the report lines.
  RunResult nothing = run("C:\\DOS -RN -FN20C7");
  EXPECT_EQ(nothing.output,
            title + "Nothing to report for C:\\DOS\\*.*\n" + "         0 bytes available on C\n");
  EXPECT_EQ(run("C:\\ -O\"x\"", false).output.find("available"), std::string::npos);
}

TEST_F(ProgramTest, AFailedDiskQueryClaimsNoFigures) {
  // Without the disk figures the cluster size is unknown too. The second column is then 500 + 7 *
  // 32 = 724, where whole clusters would give 6 * 2048 = 12,288.
  dos.drive('C').failDiskFree = true;
  RunResult result = run("C:\\DOS -FN20C7S12O12");
  EXPECT_EQ(result.status, 0);
  // Sizes are not rounded to an unknown cluster: 5 files of 100 bytes and 7 entries of 32.
  EXPECT_NE(result.output.find("         500         724\n"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("available"), std::string::npos);
}

TEST_F(ProgramTest, DriveListsAndInvalidAreas) {
  dos.addDrive('D');
  dos.addFile("D:\\ONE", 1);
  RunResult result = run("CD:\\ -S -FN20C7 :\\X Q:\\ -RT");
  EXPECT_EQ(result.output,
            title + "C:\\*.*                    2\n" + freeLine + "D:\\*.*                    1\n" +
                " 2,048,000 bytes available on D\n" + "Q:\\\nInvalid file specification\n");
  EXPECT_EQ(result.status, 0);
}

TEST_F(ProgramTest, CurrentDirectoryIsTheDefaultArea) {
  dos.setCurrentDirectory('C', "\\UTIL");
  RunResult result = run("-FN20C7 -RT");
  // The 11 characters are those of C:\UTIL\*.*, so the check ends with the area name.
  EXPECT_EQ(result.output.substr(0, title.size() + 11), title + "C:\\UTIL\\*.*");
}

TEST_F(ProgramTest, HiddenEntriesOnlyWithHiddenSearches) {
  dos.addDirectory("C:\\WORK\\SECRET", attrHidden);
  dos.addFile("C:\\WORK\\SECRET\\X", 1);
  dos.addFile("C:\\WORK\\H", 1, attrHidden);
  RunResult shown = run("C:\\WORK -FN20C7H7 -RT");
  // The hidden file H raises WORK from 4 to 5 and is the 1 in the #hid column. The hidden
  // directory SECRET gets a line but is not counted as a file.
  EXPECT_EQ(shown.output, std::string(20, ' ') + "   nmbr   #hid\n" +
                              "C:\\WORK\\*.*               5      1\n" +
                              "`-SECRET                  1       \n" + freeLine);
  // -CH leaves out hidden directories as well as hidden files, so SECRET and the file in it
  // disappear too.
  RunResult hidden = run("C:\\WORK -FN20C7H7 -RT -CH");
  EXPECT_EQ(hidden.output, std::string(20, ' ') + "   nmbr   #hid\n" +
                               "C:\\WORK\\*.*               4       \n" + freeLine);
}

TEST_F(ProgramTest, MemoryFailuresEndWithStatus99) {
  // The first request is the area's working room, the second the name pool's first chunk.
  struct Case {
    int failAt;
    const char* output;
  };
  // The first failure ends the run with nothing after the banner, the second with a message.
  const Case cases[] = {{1, ""}, {2, "Out of memory\n"}};
  for (const Case& c : cases) {
    dos.failAllocationAt = c.failAt;
    // The volume counts requests across runs, so the count has to start again for failAt to mean
    // the same request in each case.
    dos.allocationCount = 0;
    RunResult result = run("C:\\ -FN20C7");
    EXPECT_EQ(result.status, 99) << c.failAt;
    EXPECT_EQ(result.output, c.output) << c.failAt;
  }
}

TEST_F(ProgramTest, APathTooDeepForDosIsReportedAndTheRestGoesOn) {
  std::string path = "C:\\WORK";
  // 130 levels of 2 characters on top of C:\WORK give 267, more than the 259 an area may have.
  for (int depth = 0; depth < 130; ++depth) {
    path += "\\D";
    dos.addDirectory(path);
  }
  dos.addFile(path + "\\DEEP.TXT", 1);
  RunResult result = run("C:\\ -RS -FN20C7");
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.output.find("Invalid file specification\n"), std::string::npos);
  // The total is that of the untouched example tree: DEEP.TXT lies beyond the reachable depth and
  // is not counted, and the other directories still are.
  EXPECT_NE(result.output.find("C:\\*.* & subs            15\n"), std::string::npos);
}

}  // namespace
}  // namespace kestan
