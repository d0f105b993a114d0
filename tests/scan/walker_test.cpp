#include "scan/walker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model/settings.h"
#include "platform/dos_errors.h"
#include "scan/name_pool.h"
#include "support/example_tree.h"
#include "support/memory_volume.h"

namespace kestan {
namespace {

using testing::MemoryVolume;
using testing::readable;

// A sink that writes down what the walk hands it, one text per event.
class RecordingSink : public WalkSink {
 public:
  explicit RecordingSink(Style style) : style_(style) {}
  Style style() const override { return style_; }
  void directoryLine(const DirectoryLine& line) override {
    events.push_back("line " + std::to_string(line.depth) + (line.withSubdirs ? "+ " : "  ") +
                     readable(line.displayText) + " " + std::to_string(line.totals.fileCount));
  }
  void selectedDirectory(const DirectoryLine& line) override {
    events.push_back("selected " + std::string(line.fullPath));
  }
  void areaEnd(const AreaEnd& end) override {
    events.push_back("end " + std::string(end.fullPath) + (end.coversWholeVolume ? " whole" : "") +
                     (end.space != nullptr ? " space" : ""));
  }
  void unresolvedPath(const char* pathSpec) override {
    events.push_back("unresolved " + std::string(pathSpec));
  }
  std::vector<std::string> events;

 private:
  Style style_;
};

class WalkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetSettings();
    testing::addExampleTree(dos);
  }
  std::vector<std::string> walk(const char* area, WalkSink::Style style) {
    RecordingSink sink(style);
    DirTotals record;
    char prefix[1] = {'\0'};
    WalkContext walk{dos, sink};
    scanArea(walk, area, prefix, record);
    leftOut = walk.leftOut;
    EXPECT_EQ(namePool.poolCount, 0);
    return sink.events;
  }
  MemoryVolume dos;
  std::int64_t leftOut = 0;
};

// Directories whose contents the walk did not read: each keeps its line in the report with no
// figures of its own, adds none to its parent, and is never selected, nor is any directory
// that holds it (a command on one acts on all below it); each but a mount point is said on
// standard error and counted as left out.
TEST_F(WalkerTest, WhatWasNotReadIsNeverSelectedAndAddsNothing) {
  struct Case {
    const char* what;
    std::string directory;  // the directory the walk cannot read
    int searchFailure;
    std::string diagnostics;
  } cases[] = {
      {"a mount point", "C:\\UTIL\\A", dosOtherVolume, ""},
      {"a directory that cannot be read", "C:\\UTIL\\A", dosAccessDenied,
       "kestan: C:\\UTIL\\A\\: cannot read directory\n"},
      {"a directory that vanished", "C:\\UTIL\\A", dosPathNotFound,
       "kestan: C:\\UTIL\\A\\: directory vanished during the walk\n"},
      {"an empty directory that cannot be read", "C:\\UTIL\\B\\B1", dosAccessDenied,
       "kestan: C:\\UTIL\\B\\B1\\: cannot read directory\n"},
  };
  for (const Case& c : cases) {
    dos.diagnostics.clear();
    dos.find(c.directory)->searchFailure = c.searchFailure;
    settings.reportMode = 'N';
    const std::vector<std::string> selected = walk("C:\\", WalkSink::Style::SelectedDirectories);
    EXPECT_EQ(std::count(selected.begin(), selected.end(), "selected " + c.directory + "\\*.*"), 0)
        << c.what;
    for (const char* holder : {"selected C:\\UTIL\\*.*", "selected C:\\*.*"}) {
      EXPECT_EQ(std::count(selected.begin(), selected.end(), holder), 0) << c.what << holder;
    }

    EXPECT_EQ(leftOut, c.diagnostics.empty() ? 0 : 1) << c.what;
    EXPECT_EQ(dos.diagnostics, c.diagnostics) << c.what;

    // The report: the directory's line with nothing of its own; UTIL's subtree holds A's 3
    // files and B1's one, less what could not be read.
    settings.reportMode = 'A';
    dos.diagnostics.clear();
    const std::vector<std::string> lines = walk("C:\\", WalkSink::Style::ReportLines);
    const bool lostA = c.directory == "C:\\UTIL\\A";
    const std::string own = lostA ? "line 2  | +-A 0" : "line 3  | | +-B1 0";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), own), 1) << c.what;
    const std::string subs = std::string("line 1+ +-UTIL & subs ") + (lostA ? "1" : "3");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), subs), 1) << c.what;
    EXPECT_EQ(dos.diagnostics, c.diagnostics) << c.what;
    dos.find(c.directory)->searchFailure = 0;
  }
}

// A subdirectory whose path grows past the longest DOS path is left out, said so, and never
// selected; nor is its parent, which holds what the walk could not see, while another empty
// directory still is.
TEST_F(WalkerTest, APathPastTheDosLimitIsNeverSelected) {
  std::string deep = "C:\\WORK";
  while (deep.size() + 9 <= maxPathLength - 4) {
    deep += "\\DDDDDDDD";
    dos.addDirectory(deep);
  }
  dos.addDirectory(deep + "\\TOOLONG1");
  dos.addDirectory("C:\\WORK\\EMPTY");
  settings.reportMode = 'N';
  const std::vector<std::string> selected = walk("C:\\", WalkSink::Style::SelectedDirectories);
  EXPECT_EQ(leftOut, 1);
  EXPECT_EQ(std::count(selected.begin(), selected.end(), "unresolved " + deep + "\\TOOLONG1\\*.*"),
            1);
  EXPECT_EQ(std::count(selected.begin(), selected.end(), "selected " + deep + "\\*.*"), 0);
  EXPECT_EQ(std::count(selected.begin(), selected.end(), "selected C:\\WORK\\EMPTY\\*.*"), 1);
  for (const std::string& event : selected) {
    EXPECT_EQ(event.find("selected " + deep + "\\TOOLONG1"), std::string::npos);
  }
}

// An area whose last part has no wildcard, and that met nothing of that name anywhere in its
// walk, is said so; a wildcard, a file named directly or a directory of that name deeper down
// is no such case.
TEST_F(WalkerTest, AnAreaThatMatchedNothingIsSaidSo) {
  dos.addDirectory("C:\\WORK\\NOTES");
  struct Case {
    const char* area;
    bool nothing;
  } cases[] = {
      {"C:\\NOSUCH", true},       {"NOSUCH.TXT", true}, {"C:\\*.NONE", false},
      {"C:\\DOS\\F0.TXT", false}, {"C:\\NOTES", false}, {"C:\\UTIL\\B", false},
  };
  for (const Case& c : cases) {
    dos.diagnostics.clear();
    const std::vector<std::string> events = walk(c.area, WalkSink::Style::ReportLines);
    EXPECT_EQ(dos.diagnostics,
              c.nothing ? "kestan: nothing matches " + std::string(c.area) + "\n" : std::string())
        << c.area;
    EXPECT_EQ(leftOut, c.nothing ? 1 : 0) << c.area;
    EXPECT_FALSE(events.empty()) << c.area;  // the report is as it was
  }
}

TEST_F(WalkerTest, ReportLinesComeInReportOrderWithTheirDepth) {
  settings.reportMode = 'A';
  const std::vector<std::string> expected = {
      "line 0  C:\\*.* 2",         "line 1  +-DOS 5",         "line 1  +-UTIL 0",
      "line 2  | +-A 3",           "line 2  | +-B 0",         "line 3  | | +-B1 1",
      "line 2+ | +-B & subs 1",    "line 1+ +-UTIL & subs 4", "line 1  +-WORK 4",
      "line 0+ C:\\*.* & subs 15", "end C:\\*.* whole space",
  };
  EXPECT_EQ(walk("C:\\", WalkSink::Style::ReportLines), expected);
}

TEST_F(WalkerTest, SelectedDirectoriesComeChildrenFirst) {
  settings.reportMode = 'N';
  const std::vector<std::string> expected = {
      "selected C:\\UTIL\\B\\*.*",
      "selected C:\\UTIL\\*.*",
      "end C:\\*.* space",
  };
  EXPECT_EQ(walk("C:\\", WalkSink::Style::SelectedDirectories), expected);
}

TEST_F(WalkerTest, WhatTheWalkCannotResolveGoesToTheSink) {
  EXPECT_EQ(walk("Q:\\", WalkSink::Style::ReportLines),
            std::vector<std::string>{"unresolved Q:\\"});
  settings.excludeCount = 1;  // an exclusion: the walk no longer covers the volume
  const std::vector<std::string> events = walk("C:\\DOS", WalkSink::Style::ReportLines);
  EXPECT_EQ(events.back(), "end C:\\DOS\\*.* space");
}

}  // namespace
}  // namespace kestan
