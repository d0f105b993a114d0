#include "scan/walker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

// Below an area whose last part names no wildcard, each subdirectory's path is resolved as
// typed, so that where the name is a directory that directory is walked whole.
TEST_F(WalkerTest, ANamedAreaLooksForItsNameInEverySubdirectory) {
  settings.reportMode = 'A';
  // B holds a directory B1: its search for B1 becomes that directory's search of "*.*".
  const std::vector<std::string> expected = {
      "line 0  C:\\UTIL\\B1 0",        "line 1  +-A 0",          "line 1  +-B1 1",
      "line 0+ C:\\UTIL\\B1 & subs 1", "end C:\\UTIL\\B1 space",
  };
  EXPECT_EQ(walk("C:\\UTIL\\B1", WalkSink::Style::ReportLines), expected);
}

TEST_F(WalkerTest, WhatTheWalkCannotResolveGoesToTheSink) {
  EXPECT_EQ(walk("Q:\\", WalkSink::Style::ReportLines),
            std::vector<std::string>{"unresolved Q:\\"});
  settings.excludeCount = 1;  // an exclusion: the walk no longer covers the volume
  const std::vector<std::string> events = walk("C:\\DOS", WalkSink::Style::ReportLines);
  EXPECT_EQ(events.back(), "end C:\\DOS\\*.* space");
}

// A sink that writes down every figure of every event, for comparing two walks.
class FiguresSink : public WalkSink {
 public:
  FiguresSink(Style style, Entries entries) : style_(style), entries_(entries) {}
  Style style() const override { return style_; }
  Entries entries() const override { return entries_; }
  void directoryLine(const DirectoryLine& line) override { record("line", line); }
  void selectedDirectory(const DirectoryLine& line) override { record("selected", line); }
  void areaEnd(const AreaEnd& end) override {
    events.push_back("end " + std::string(end.fullPath) + figures(end.totals));
  }
  void unresolvedPath(const char* pathSpec) override {
    events.push_back("unresolved " + std::string(pathSpec));
  }
  void searchedDirectory(const SearchedDirectory& directory) override {
    events.push_back("searched " + std::string(directory.directoryPath) + " " +
                     std::to_string(static_cast<int>(directory.reading)) + " " +
                     std::to_string(directory.entryBytes));
  }
  void subdirectoriesWalked(const WalkedDirectory& directory) override {
    events.push_back("walked " + std::string(directory.directoryPath));
  }
  std::vector<std::string> events;

 private:
  static std::string figures(const DirTotals& totals) {
    std::string text;
    for (std::int64_t figure :
         {totals.fileCount, totals.totalBytes, totals.allocatedBytes, totals.hiddenCount,
          totals.executableCount, totals.readOnlyCount, totals.systemCount, totals.bigCount,
          totals.archiveCount, std::int64_t{totals.latestDate}}) {
      text += " " + std::to_string(figure);
    }
    return text;
  }
  void record(const char* what, const DirectoryLine& line) {
    events.push_back(std::string(what) + " " + std::to_string(line.depth) +
                     (line.withSubdirs ? "+ " : "  ") + readable(line.displayText) +
                     (line.unread ? " unread" : "") + (line.mountPoint ? " mount" : "") +
                     figures(line.totals));
  }
  Style style_;
  Entries entries_;
};

// The walk over directories a drive sums gives every line, figure, diagnostic and count that
// the walk over their searches gives, for every report mode and selection and for the sinks
// that take no single file; a sink that takes each file keeps the searches.
TEST_F(WalkerTest, TheSummedPathGivesWhatTheSearchesGive) {
  // Files of every kind the selection tells apart, a hidden directory, a directory that
  // cannot be read and a mount point; clusters small enough to show every entry's 32 bytes.
  dos.drive('C').sectorsPerCluster = 1;
  dos.drive('C').bytesPerSector = 32;
  dos.addFile("C:\\DOS\\RUN.EXE", 70000, attrReadOnly, 0x3000);
  dos.addFile("C:\\DOS\\HIDE.SYS", 0, attrHidden | attrSystem, 0x5000);
  dos.addFile("C:\\WORK\\BIG.DAT", 900000, attrArchive, 0x2000).executable = 1;
  dos.addDirectory("C:\\WORK\\SECRET", attrHidden);
  dos.addFile("C:\\WORK\\SECRET\\X.TXT", 5, attrArchive, 0x4000);
  dos.addDirectory("C:\\WORK\\LOCKED");
  dos.addFile("C:\\WORK\\LOCKED\\Y.TXT", 5);
  dos.find("C:\\WORK\\LOCKED")->searchFailure = dosAccessDenied;
  dos.addDirectory("C:\\UTIL\\MNT");
  dos.find("C:\\UTIL\\MNT")->searchFailure = dosOtherVolume;
  struct Case {
    const char* what;
    void (*set)();
  } cases[] = {
      {"mode A", [] { settings.reportMode = 'A'; }},
      {"mode T", [] { settings.reportMode = 'T'; }},
      {"mode S", [] { settings.reportMode = 'S'; }},
      {"mode N", [] { settings.reportMode = 'N'; }},
      {"mode 1", [] { settings.reportMode = '1'; }},
      {"mode 2", [] { settings.reportMode = '2'; }},
      {"no hidden", [] { settings.includeHidden = 0; }},
      {"no subdirectories", [] { settings.scanSubdirs = 0; }},
      {"exclusions",
       [] {
         std::strcpy(settings.excludeSpecs[0], "F1.*");
         std::strcpy(settings.excludeSpecs[1], "*.EXE");
         settings.excludeCount = 2;
       }},
      {"criteria",
       [] {
         settings.archiveOnly = 1;
         settings.minSize = 1;
         settings.sinceDate = 0x2000;
         settings.criteriaCount = 2;
       }},
      {"native view, small big files",
       [] {
         settings.nativeView = 1;
         settings.bigFileBytes = 50;
       }},
  };
  struct Sink {
    WalkSink::Style style;
    WalkSink::Entries entries;
  } sinks[] = {
      {WalkSink::Style::ReportLines, WalkSink::Entries::None},
      {WalkSink::Style::SelectedDirectories, WalkSink::Entries::None},
      {WalkSink::Style::SelectedDirectories, WalkSink::Entries::Directories},
      {WalkSink::Style::SelectedDirectories, WalkSink::Entries::DirectoriesAndFiles},
  };
  for (const Case& c : cases) {
    for (const Sink& kind : sinks) {
      for (const char* area : {"C:\\", "C:\\WORK\\*.*", "C:\\*.TXT"}) {
        std::vector<std::string> events[2];
        std::string diagnostics[2];
        std::int64_t left[2] = {};
        std::int64_t matched[2] = {};
        for (int summed = 0; summed < 2; ++summed) {
          resetSettings();
          c.set();
          dos.sumsDirectories = summed != 0;
          dos.summaries = 0;
          dos.diagnostics.clear();
          FiguresSink sink(kind.style, kind.entries);
          DirTotals record;
          char prefix[1] = {'\0'};
          WalkContext walk{dos, sink};
          scanArea(walk, area, prefix, record);
          EXPECT_EQ(namePool.poolCount, 0);
          events[summed] = sink.events;
          diagnostics[summed] = dos.diagnostics;
          left[summed] = walk.leftOut;
          matched[summed] = walk.matched;
          // Only a search of every name, for a sink that takes no single file, is summed.
          const bool sums = summed != 0 && std::string(area) != "C:\\*.TXT" &&
                            kind.entries != WalkSink::Entries::DirectoriesAndFiles;
          EXPECT_EQ(dos.summaries != 0, sums) << c.what << " " << area;
        }
        const std::string label = std::string(c.what) + ", " + area + ", sink " +
                                  std::to_string(static_cast<int>(kind.style)) + "/" +
                                  std::to_string(static_cast<int>(kind.entries));
        EXPECT_EQ(events[1], events[0]) << label;
        EXPECT_EQ(diagnostics[1], diagnostics[0]) << label;
        EXPECT_EQ(left[1], left[0]) << label;
        EXPECT_EQ(matched[1], matched[0]) << label;
      }
    }
  }
  dos.sumsDirectories = false;
}

}  // namespace
}  // namespace kestan
