// A FAT directory summed by the drive in one pass (by the walk's own read, or by a read-ahead
// helper) gives what the walk makes of a search of it entry by entry, for every selection:
// hidden and system files, the archive, size and date criteria, exclusions (aliases among
// them), the drive's word on programs, damaged and unreadable directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fat_test_images.h"
#include "platform/directory_summary.h"
#include "platform/dos_errors.h"
#include "platform/fat/fat_drive.h"
#include "platform/fat/long_names.h"
#include "platform/image/faulty_source.h"
#include "platform/volumes/image_volumes.h"

namespace kestan::testing {
namespace {

constexpr std::uint64_t sector = 512;

// Appends to parent a file with a long name of up to 13 characters before its 8.3 entry.
void appendLongNamed(TinyVolume& tiny, std::uint32_t parent, const std::string& shortName,
                     const std::string& longName, std::uint32_t size) {
  std::uint8_t* slot = tiny.appendEntry(parent, "", 0, 0);
  const std::string stored = storedName(shortName);
  constexpr int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  std::fill(slot, slot + 32, 0);
  slot[0] = 0x41;
  slot[11] = 0x0F;
  slot[13] = fat::shortNameChecksum(reinterpret_cast<const std::uint8_t*>(stored.data()));
  for (std::size_t i = 0; i < 13; ++i) {
    const unsigned unit = i < longName.size() ? static_cast<unsigned char>(longName[i])
                                              : (i == longName.size() ? 0u : 0xFFFFu);
    slot[offsets[i]] = static_cast<std::uint8_t>(unit & 0xFF);
    slot[offsets[i] + 1] = static_cast<std::uint8_t>(unit >> 8);
  }
  tiny.appendEntry(parent, shortName, attrArchive, 0, size, 0x2C21);
}

// Root: a label, two names that need aliases (A_B~1.TXT and A_B~2.TXT), a deleted entry,
// files of every kind, and directories: SUB (cluster 2, with DEEP at 5), hidden HID (3), BAD
// (4, its ".." wrong), TWIN (a second name for SUB), SUB2 (7, shadowed by an earlier file of
// its name) and DEAD (6, unreadable). SUB holds two more names that need aliases, and two files
// whose long names run otherwise than their 8.3 names.
TinyVolume summaryFixture() {
  TinyVolume tiny;
  constexpr std::uint32_t root = TinyVolume::rootParent;
  tiny.appendEntry(root, "TESTVOL", attrVolumeLabel | attrArchive, 0);
  tiny.appendEntry(root, "A+B.TXT", attrArchive, 0, 10, 0x2C21);
  tiny.appendEntry(root, "A,B.TXT", 0, 0, 20, 0x2C22);
  tiny.appendEntry(root, "HIDDEN.SYS", attrHidden | attrSystem, 0, 3000, 0x3021);
  tiny.appendEntry(root, "RUN.EXE", attrArchive, 0, 100000, 0x2821);
  tiny.appendEntry(root, "BIG.DAT", attrReadOnly, 0, 600000, 0x3421);
  tiny.appendEntry(root, "GONE.TXT", 0, 0, 5, 0x3421)[0] = 0xE5;
  tiny.appendEntry(root, "EMPTY.TXT", 0, 0, 0, 0x2421);
  tiny.appendEntry(root, "SUB2", attrArchive, 0, 1, 0x2421);
  tiny.addDirectory(root, "SUB", 2);
  tiny.addDirectory(root, "HID", 3, attrHidden);
  tiny.addDirectory(root, "BAD", 4);
  tiny.appendEntry(root, "TWIN", attrDirectory, 2);
  tiny.addDirectory(root, "SUB2", 7);
  tiny.addDirectory(root, "DEAD", 6);
  tiny.appendEntry(2, "X.C", attrArchive, 0, 700, 0x2A21);
  tiny.appendEntry(2, "OLD.BAK", 0, 0, 513, 0x2221);
  tiny.addDirectory(2, "DEEP", 5);
  tiny.appendEntry(2, "P+Q.TXT", 0, 0, 30, 0x2C21);
  tiny.appendEntry(2, "P;Q.TXT", attrHidden, 0, 40, 0x2C23);
  appendLongNamed(tiny, 2, "TOOL~1.BIN", "tool.exe", 2000);
  appendLongNamed(tiny, 2, "MAKE.TXT", "Make.bat", 3000);
  tiny.appendEntry(5, "Y.TXT", attrSystem, 0, 1, 0x2E21);
  tiny.appendEntry(3, "Z.TXT", attrArchive, 0, 4097, 0x2C21);
  TinyVolume::writeEntry(tiny.clusterSlot(4, 1), "..         ", attrDirectory, 9);
  tiny.appendEntry(6, "W.TXT", 0, 0, 9, 0x2C21);
  return tiny;
}

// What the walk makes of the directory's search for "*.*", entry by entry.
DirectorySummary summedBySearch(DriveBackend& drive, const std::string& directory,
                                const FileSelection& selection) {
  DirectorySummary summary;
  FoundEntry entry;
  int rc = drive.findFirst(directory.c_str(), "*.*", selection.mask, entry);
  if (rc == dosPathNotFound) summary.status = rc;
  for (; rc == 0; rc = drive.findNext(entry)) summariseEntry(selection, entry, summary);
  return summary;
}

std::string describe(const DirectorySummary& s) {
  std::string text = "status " + std::to_string(s.status) + " entries " +
                     std::to_string(s.entries) + " named " + std::to_string(s.named);
  const SelectedSums& m = s.sums;
  for (std::int64_t figure :
       {m.fileCount, m.totalBytes, m.allocatedBytes, m.hiddenCount, m.executableCount,
        m.readOnlyCount, m.systemCount, m.bigCount, m.archiveCount, std::int64_t{m.latestDate}}) {
    text += " " + std::to_string(figure);
  }
  text += " [";
  for (const auto& name : s.subdirectories) text += std::string(name.data()) + " ";
  return text + "] " + std::to_string(s.brokeOff);
}

// Walks summed (by its summaries) depth first, each directory's summary held against the
// search of the same directory on plain; the directories walked, in order.
std::vector<std::string> compareWalk(DriveBackend& summed, DriveBackend& plain,
                                     const FileSelection& selection, const std::string& what) {
  std::vector<std::string> walked;
  const std::function<void(const std::string&)> visit = [&](const std::string& directory) {
    walked.push_back(directory);
    DirectorySummary summary;
    summary.entries = 99;  // a summary is filled afresh
    EXPECT_TRUE(summed.summariseDirectory(directory.c_str(), selection, summary));
    const std::vector<std::array<char, nameSlotSize>> children = summary.subdirectories;
    EXPECT_EQ(describe(summary), describe(summedBySearch(plain, directory, selection)))
        << what << ": " << directory;
    if (summary.status != 0 || walked.size() > 50) return;
    for (const auto& name : children) visit(directory + name.data() + "\\");
  };
  visit("\\");
  return walked;
}

std::vector<FileSelection> selections() {
  std::vector<FileSelection> all(8);
  for (FileSelection& one : all) {
    one.mask = attrHidden | attrSystem | attrDirectory;
    one.clusterBytes = 512;
  }
  all[1].mask = attrDirectory;
  all[2].criteria.archiveOnly = true;
  all[3].criteria.minSize = 1;
  all[3].criteria.maxSize = 200000;
  all[4].criteria.sinceDate = 0x2821;
  all[4].criteria.beforeDate = 0x3021;
  all[5].excludes = {"A_B~1.TXT", "P_Q~2.TXT", "RUN.*"};
  all[6].driveSaysExecutable = true;
  all[6].clusterBytes = 4096;
  all[6].bigFileBytes = 1000;
  all[7].mask = attrHidden | attrSystem;  // no subdirectories: the walk enters none
  return all;
}

std::unique_ptr<DriveBackend> openFaulty(const TinyVolume& tiny) {
  // DEAD's cluster cannot be read.
  auto memory = std::make_shared<image::MemoryImage>(tiny.bytes);
  std::string error;
  auto drive = openImageVolume(
      std::make_shared<FaultySource>(memory, (6 + 2) * sector + 40, FaultySource::Fault::Failure),
      0, error);
  EXPECT_NE(drive, nullptr) << error;
  return drive;
}

TEST(FatSummaries, TheWalksOwnSumIsTheSearchEntryByEntry) {
  const TinyVolume tiny = summaryFixture();
  for (const FileSelection& selection : selections()) {
    auto summed = openFaulty(tiny);
    auto plain = openFaulty(tiny);
    ASSERT_NE(summed, nullptr);
    ASSERT_NE(plain, nullptr);
    const auto walked = compareWalk(*summed, *plain, selection, "no read-ahead");
    if (selection.mask & attrDirectory) {
      // BAD, SUB2, TWIN and DEAD are named but cannot be entered; HID only with its bit.
      const std::vector<std::string> expected =
          selection.mask & attrHidden
              ? std::vector<std::string>{"\\",      "\\SUB\\",  "\\SUB\\DEEP\\", "\\HID\\",
                                         "\\BAD\\", "\\TWIN\\", "\\SUB2\\",      "\\DEAD\\"}
              : std::vector<std::string>{"\\",       "\\SUB\\",  "\\SUB\\DEEP\\", "\\BAD\\",
                                         "\\TWIN\\", "\\SUB2\\", "\\DEAD\\"};
      EXPECT_EQ(walked, expected);
    }
  }
  // An empty root sums to nothing, as its search finds nothing.
  TinyVolume empty;
  std::string error;
  auto summed = openImageVolume(std::make_shared<image::MemoryImage>(empty.bytes), 0, error);
  auto plain = openImageVolume(std::make_shared<image::MemoryImage>(empty.bytes), 0, error);
  ASSERT_NE(summed, nullptr) << error;
  EXPECT_EQ(compareWalk(*summed, *plain, selections()[0], "empty").size(), 1u);
}

// Waits for what the helpers do, giving up (and failing) after a long while.
bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The summary fixture with one more directory in the root, ZMANY (cluster 8, last in the
// walk's order as it is stored last): more subdirectories than a helper claims at once (KA to
// KL, clusters 9 to 20, stored in the walk's order), and in each of them and in ZMANY itself
// names that need aliases: stored in lower case, with a blank, with characters a DOS name
// cannot hold, next to a long name and to a name that is an alias already.
TinyVolume manyTwinsFixture() {
  TinyVolume tiny = summaryFixture();
  tiny.addDirectory(TinyVolume::rootParent, "ZMANY", 8);
  tiny.appendEntry(8, "a b.txt", attrArchive, 0, 11, 0x2C21);
  tiny.appendEntry(8, "A+B.TXT", 0, 0, 12, 0x2C22);
  for (std::uint32_t k = 1; k <= 12; ++k) {
    const std::uint32_t cluster = 8 + k;
    tiny.addDirectory(8, std::string("K") + static_cast<char>('A' + k - 1), cluster);
    tiny.appendEntry(cluster, "q+1.txt", 0, 0, k, 0x2C21);
    tiny.appendEntry(cluster, "Q;1.TXT", attrHidden, 0, 100 + k, 0x2C23);
    tiny.appendEntry(cluster, "Q_1~1.TXT", 0, 0, 200 + k, 0x2C24);
    appendLongNamed(tiny, cluster, "LONG~1.TXT", "long name.exe", 300 + k);
  }
  return tiny;
}

TEST(DirectoryPrefetch, WhatHelpersSumIsWhatTheWalkWouldSum) {
  // Helpers that read the whole tree before the walk goes on (a window of 64: they sum once
  // two directories ahead), and helpers in a window of one or two directories that sum every
  // directory they read while the walk waits for them.
  struct Case {
    unsigned helpers;
    std::size_t window;
    std::size_t sumLead;
  };
  const TinyVolume tiny = manyTwinsFixture();
  for (const Case& c : {Case{1, 64, 2}, Case{3, 64, 2}, Case{1, 1, 0}, Case{1, 2, 0}, Case{3, 1, 0},
                        Case{3, 2, 0}}) {
    for (const FileSelection& selection : selections()) {
      auto ahead = openFaulty(tiny);
      auto plain = openFaulty(tiny);
      ASSERT_NE(ahead, nullptr);
      ASSERT_NE(plain, nullptr);
      auto& drive = dynamic_cast<fat::FatDrive&>(*ahead);
      fat::DirectoryPrefetch::Limits limits;
      limits.directories = c.window;
      limits.helpers = c.helpers;
      limits.sumLead = c.sumLead;
      limits.batch = 4;
      const bool readsFirst = c.window == 64;
      limits.waitForHelpers = c.helpers > 1 || !readsFirst;
      drive.startReadAhead(limits);
      // The root's summary starts the helpers.
      DirectorySummary root;
      ASSERT_TRUE(drive.summariseDirectory("\\", selection, root));
      ASSERT_NE(drive.readAhead(), nullptr);
      if (readsFirst) {
        ASSERT_TRUE(eventually([&] { return drive.readAhead()->idle(); }));
      }
      const std::string what = std::to_string(c.helpers) + " helpers, window " +
                               std::to_string(c.window) + ", sum lead " + std::to_string(c.sumLead);
      const auto walked = compareWalk(drive, *plain, selection, what);
      if (selection.mask & attrDirectory) {
        // The helpers have summed ZMANY's twelve at least (the walk enters SUB first and so
        // passes BAD, DEAD and HID, which it reads itself), unless the window is short: the
        // walk then reads some itself.
        EXPECT_GE(drive.readAhead()->takenSummed(), readsFirst ? 12u : 1u) << what;
        EXPECT_EQ(walked.size(), selection.mask & attrHidden ? 21u : 20u) << what;
      }
    }
  }
}

}  // namespace
}  // namespace kestan::testing
