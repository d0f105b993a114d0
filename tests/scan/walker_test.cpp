#include "scan/walker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/settings.h"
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
