// Reading ahead of a walk over an exFAT volume: a walk with the helper sees exactly what a walk
// without it sees, on sound and damaged volumes (a damaged set, a loop, a cross-link, a
// directory larger than the helper makes), the helper reads every directory once and ends, and
// stopping it in the middle of a walk leaves the walk going on alone. A walk by summaries, with
// the helper and without, gives the figures a walk by searches gives.
#include "platform/exfat/exfat_prefetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "dates/local_offsets.h"
#include "exfat_test_image.h"
#include "platform/directory_summary.h"
#include "platform/dos_errors.h"
#include "platform/exfat/exfat_drive.h"
#include "platform/volumes/image_volumes.h"
#include "platform/walk_order.h"

namespace kestan::testing {
namespace {

using exfat::ExfatDrive;
using exfat::ListingPrefetch;

// Waits for what the helper does, giving up (and failing) after a long while.
bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A walk as the program's: each directory searched whole, then its subdirectories entered in
// the walk's order. Every search's result, entries and failure, one line each. afterRoot runs
// once the root has been searched; stopAfter ends the walk after that many directories.
std::vector<std::string> walk(DriveBackend& drive, const std::function<void()>& afterRoot = {},
                              std::size_t stopAfter = SIZE_MAX) {
  std::vector<std::string> lines;
  std::size_t searched = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& directory) {
    if (searched++ == stopAfter) return;
    FoundEntry entry;
    std::vector<std::string> subdirectories;
    int status =
        drive.findFirst(directory.c_str(), "*.*", attrDirectory | attrHidden | attrSystem, entry);
    lines.push_back(directory + " " + std::to_string(status));
    if (status != 0 && drive.failureReason() != nullptr) lines.back() += drive.failureReason();
    for (; status == 0; status = drive.findNext(entry)) {
      lines.push_back("  " + std::string(entry.name) + " " + std::to_string(entry.attributes) +
                      " " + std::to_string(entry.size) + " " + std::to_string(entry.date) + " " +
                      std::to_string(entry.time));
      const std::string name = entry.name;
      if ((entry.attributes & attrDirectory) != 0 && name != "." && name != "..") {
        subdirectories.push_back(name);
      }
    }
    if (directory == "\\" && afterRoot) afterRoot();
    std::sort(subdirectories.begin(), subdirectories.end(),
              [](const std::string& a, const std::string& b) { return walkOrder(a, b) < 0; });
    for (const std::string& name : subdirectories) visit(directory + name + "\\");
  };
  visit("\\");
  return lines;
}

std::unique_ptr<DriveBackend> open(const std::vector<std::uint8_t>& bytes) {
  std::string error;
  auto drive = openImageBytes(bytes, 0, error);
  EXPECT_NE(drive, nullptr) << error;
  return drive;
}

void put32(std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Points the directory item's stream extension at other clusters, its checksum mended.
void pointAt(std::vector<std::uint8_t>& bytes, const ExfatBuilder& builder, int item,
             std::uint32_t cluster) {
  put32(bytes, builder.entrySetOffset(item) + 32 + 20, cluster);
  ExfatBuilder::fixSetChecksum(bytes, builder.entrySetOffset(item));
}

std::u16string numbered(const char16_t* stem, int i) {
  return stem + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
         std::u16string(1, static_cast<char16_t>(u'a' + i / 26));
}

// A tree with long names, aliases, twins, times with and without offsets, and subdirectories
// stored out of the walk's order, chained and not.
struct Tree {
  ExfatBuilder builder{1, 16384};
  std::vector<int> directories;
  int big = 0;

  Tree() {
    const int r = ExfatBuilder::root;
    for (int i = 0; i < 6; ++i) {
      const int top = builder.addDirectory(r, numbered(u"Top directory ", 5 - i), 1, i % 2 == 0);
      directories.push_back(top);
      for (int k = 0; k < 4; ++k) {
        const int sub = builder.addDirectory(top, numbered(u"sub", 3 - k));
        directories.push_back(sub);
        builder.addFile(sub, u"readme.txt", 10 + k);
        builder.addFile(sub, u"README.TXT", 20 + k);  // folds as readme.txt does: twins
        const int dated = builder.addFile(sub, numbered(u"a long file name ", k) + u".text", 7);
        builder.setModified(dated, (40 << 9) | (6 << 5) | 1, 12 << 11, 150,
                            k % 2 == 0 ? 0x80 : 0x80 | 8);
      }
      builder.addFile(top, u"FILE.DAT", 1000, 0x20, true);
    }
    big = builder.addDirectory(r, u"big", 4);
    for (int i = 0; i < 40; ++i) builder.addFile(big, numbered(u"entry number ", i), 1);
    directories.push_back(big);
  }
};

TEST(ExfatReadAhead, AWalkWithTheHelperSeesWhatAWalkWithoutItSees) {
  struct Case {
    const char* name;
    std::function<void(Tree&, std::vector<std::uint8_t>&)> change;
    ListingPrefetch::Limits limits;
    std::size_t directoriesRead;  // by the helper, once it has read the tree
    std::size_t taken;            // of those, by the walk
    // Two paths to the same clusters: which one several helpers come to first, and so where in
    // the walk's order they hold its listing, depends on which makes its directory first.
    bool crossLinked = false;
  };
  // A window wider than the tree, one of 40 directories, and one of two with the big directory
  // left to the walk.
  ListingPrefetch::Limits wide;
  wide.directories = 1000;
  wide.bytes = 1 << 24;
  ListingPrefetch::Limits ahead = wide;
  ahead.directories = 40;
  ListingPrefetch::Limits narrow;
  narrow.directories = 2;
  narrow.bytes = 1 << 20;
  narrow.largestDirectory = 1024;
  const std::size_t all = 6 * 5 + 1;
  const Case cases[] = {
      {"sound", {}, wide, all, all},
      {"sound, finished by the helper", {}, ahead, all, all},
      {"narrow window", {}, narrow, all, 0},
      {"damaged sets",
       [](Tree& t, std::vector<std::uint8_t>& bytes) {
         // A set that fails its checksum only, in the first directory the helper makes (which
         // it leaves to the walk to check) and in one of the last (which it checks), and a bad
         // name hash between.
         bytes[t.builder.entrySetOffset(t.directories[26]) + 12] ^= 1;
         const int late = t.builder.firstCluster(t.directories[1]);
         bytes[t.builder.clusterOffset(late) + 3 * 32 + 12] ^= 1;
         const std::uint64_t set = t.builder.entrySetOffset(t.directories[12]);
         bytes[set + 32 + 4] ^= 1;
         ExfatBuilder::fixSetChecksum(bytes, set);
       },
       // The helpers check every set: nothing below a directory holding a damaged set is read
       // (the walk refuses it and never enters what lies below), and none of the three is taken.
       ahead, all - 8, all - 11},
      {"a loop and a cross-link",
       [](Tree& t, std::vector<std::uint8_t>& bytes) {
         // A subdirectory of the root's clusters, one of its parent's, two of the same.
         pointAt(bytes, t.builder, t.directories[2], t.builder.rootCluster());
         pointAt(bytes, t.builder, t.directories[7], t.builder.firstCluster(t.directories[5]));
         pointAt(bytes, t.builder, t.directories[17], t.builder.firstCluster(t.directories[13]));
       },
       // The root's, the parent's and the cross-linked clusters are read once only.
       wide, all - 3, all - 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    std::vector<std::uint8_t> bytes = tree.builder.build();
    if (c.change) c.change(tree, bytes);
    auto plain = open(bytes);
    const std::vector<std::string> expected = walk(*plain);

    // The helpers read the whole tree before the walk goes on, and once more side by side; one
    // helper, and three.
    for (const auto& run : {std::pair{true, 1u}, {false, 1u}, {true, 3u}, {false, 3u}}) {
      const bool waitForHelper = run.first;
      const unsigned helpers = run.second;
      SCOPED_TRACE(helpers);
      auto drive = open(bytes);
      auto& exfat = dynamic_cast<ExfatDrive&>(*drive);
      ListingPrefetch::Limits limits = c.limits;
      limits.helpers = helpers;
      exfat.startReadAhead(limits);
      const auto helperDone = [&] {
        ASSERT_NE(exfat.readAhead(), nullptr);
        if (!waitForHelper) return;
        if (c.limits.directories >= all) {
          ASSERT_TRUE(eventually([&] { return exfat.readAhead()->idle(); }));
          EXPECT_EQ(exfat.readAhead()->read(), c.directoriesRead);
        }
      };
      EXPECT_EQ(walk(*drive, helperDone), expected) << waitForHelper;
      if (waitForHelper && c.limits.directories >= all && (helpers == 1 || !c.crossLinked)) {
        EXPECT_EQ(exfat.readAhead()->taken(), c.taken);
      }
    }
  }
}

// A directory's summary in one line: what it says and what it lists, in order.
std::string describe(const std::string& directory, const DirectorySummary& summary) {
  const SelectedSums& sums = summary.sums;
  std::string line = directory + " status " + std::to_string(summary.status) + " " +
                     summary.failure + " entries " + std::to_string(summary.entries) + " named " +
                     std::to_string(summary.named) + " broke off " +
                     std::to_string(summary.brokeOff);
  for (std::int64_t figure :
       {sums.fileCount, sums.totalBytes, sums.allocatedBytes, sums.hiddenCount,
        sums.executableCount, sums.readOnlyCount, sums.systemCount, sums.bigCount,
        sums.archiveCount, std::int64_t{sums.latestDate}}) {
    line += " " + std::to_string(figure);
  }
  for (const auto& name : summary.subdirectories) line += std::string(" ") + name.data();
  return line;
}

// The walk of the directory walker's summed path: each directory's summary, then its
// subdirectories in walk order. bySearch: each summary made entry by entry from a search, as
// the walker's own path counts.
std::vector<std::string> walkSummed(DriveBackend& drive, const FileSelection& selection,
                                    bool bySearch, const std::function<void()>& afterRoot = {}) {
  std::vector<std::string> lines;
  std::function<void(const std::string&)> visit = [&](const std::string& directory) {
    DirectorySummary summary;
    if (bySearch) {
      FoundEntry entry;
      int result = drive.findFirst(directory.c_str(), "*.*", selection.mask, entry);
      if (result == dosPathNotFound || result == dosAccessDenied) {
        summary.status = result;
        if (const char* reason = drive.failureReason()) summary.failure = reason;
      }
      for (; result == 0; result = drive.findNext(entry)) summariseEntry(selection, entry, summary);
    } else {
      // Stale figures in the record must not show through.
      summary.entries = 99;
      summary.sums.fileCount = 99;
      summary.subdirectories.emplace_back();
      EXPECT_TRUE(drive.summariseDirectory(directory.c_str(), selection, summary));
      if (summary.status != 0) {
        const char* reason = drive.failureReason();
        EXPECT_EQ(summary.failure, reason == nullptr ? "" : reason);
      }
    }
    lines.push_back(describe(directory, summary));
    if (directory == "\\" && afterRoot) afterRoot();
    std::vector<std::string> subdirectories;
    for (const auto& name : summary.subdirectories) subdirectories.emplace_back(name.data());
    std::sort(subdirectories.begin(), subdirectories.end(),
              [](const std::string& a, const std::string& b) { return walkOrder(a, b) < 0; });
    for (const std::string& name : subdirectories) visit(directory + name + "\\");
  };
  visit("\\");
  return lines;
}

TEST(ExfatReadAhead, SummariesGiveTheFiguresOfSearches) {
  // The tree's long names, aliases and twins, with files of every kind a selection tells
  // apart: hidden, system, read-only, not archived, empty, big, dated on both sides of the
  // bounds, programs by their names' extensions (stored as 8.3 names, in another case, behind
  // aliases, and one whose alias cuts a longer extension to a program's); hidden and system
  // directories, subdirectories that keep their forms and one that takes an alias, and one
  // directory with a set that fails its checksum, refused with the reason.
  Tree tree;
  ExfatBuilder& b = tree.builder;
  const int r = ExfatBuilder::root;
  const int leaf = tree.directories[1];
  b.addFile(r, u"SETUP.EXE", 600000, 0x21);
  b.addFile(r, u"run.com", 0, 0x20);
  b.addFile(r, u"a program of mine.exe", 3, 0x22);
  b.addFile(r, u"tool.executable", 4, 0x24);
  b.addFile(r, u"batch file.bat.txt", 5, 0x00);
  b.addFile(r, u"noextension", 6, 0x27);
  b.addFile(r, u"README~1.TXT", 7, 0x20);
  b.addDirectory(r, u"HIDDEN", 1);
  // Sets that the test changes lie in one cluster, where it finds them whole.
  const int holder = b.addDirectory(r, u"holder", 1);
  const int system = b.addDirectory(holder, u"System Dir", 1);
  b.addFile(system, u"inside.exe", 8, 0x20);
  const int hidden = b.addDirectory(holder, u"hidden sub", 1);
  b.addFile(hidden, u"x", 9, 0x02);
  // A subdirectory that loses its form to a file's, and one whose form a file's only resembles.
  b.addFile(system, u"TWIN", 10, 0x20);
  b.addDirectory(system, u"twin", 1);
  b.addDirectory(system, u"KEEP", 1);
  b.addFile(system, u"keep.exe", 11, 0x20);
  for (int i = 0; i < 3; ++i) {
    const int file = b.addFile(leaf, numbered(u"dated ", i) + u".bat", 100 * i + 1, 0x20);
    b.setModified(file, static_cast<std::uint16_t>(((38 + i) << 9) | (3 << 5) | 9), 0, 0, 0);
  }
  std::vector<std::uint8_t> bytes = b.build();
  bytes[b.entrySetOffset(tree.directories[26]) + 12] ^= 1;
  // Attributes of directories, in their file entries, the sets' checksums mended.
  const auto setAttributes = [&](int item, std::uint8_t attributes) {
    bytes[b.entrySetOffset(item) + 4] = attributes;
    ExfatBuilder::fixSetChecksum(bytes, b.entrySetOffset(item));
  };
  setAttributes(system, 0x14);
  setAttributes(hidden, 0x12);

  FileSelection plain;
  plain.mask = attrHidden | attrSystem | attrDirectory;
  plain.clusterBytes = 512;
  FileSelection noHidden = plain;
  noHidden.mask = attrDirectory;
  noHidden.bigFileBytes = 5;
  FileSelection archived = plain;
  archived.criteria.archiveOnly = true;
  archived.criteria.minSize = 1;
  archived.criteria.maxSize = 500;
  FileSelection dated = plain;
  dated.criteria.sinceDate = static_cast<std::uint16_t>((39 << 9) | (1 << 5) | 1);
  dated.criteria.beforeDate = static_cast<std::uint16_t>((40 << 9) | (5 << 5) | 1);
  FileSelection excluding = plain;
  excluding.excludes = {"*.TXT", "README~1.*", "SETUP.EXE", "DATED*"};
  FileSelection filesOnly = plain;
  filesOnly.mask = attrHidden;
  const FileSelection selections[] = {plain, noHidden, archived, dated, excluding, filesOnly};

  // A window that holds the tree, the walk waiting for the helpers to read the tree once the
  // root is summed (one helper, and three); and a window of two.
  ListingPrefetch::Limits ahead;
  ahead.directories = 48;
  ahead.bytes = 1 << 24;
  ListingPrefetch::Limits narrow;
  narrow.directories = 2;
  narrow.bytes = 1 << 20;
  narrow.largestDirectory = 1024;
  for (std::size_t s = 0; s < std::size(selections); ++s) {
    SCOPED_TRACE(s);
    auto searched = open(bytes);
    const std::vector<std::string> expected = walkSummed(*searched, selections[s], true);
    ASSERT_EQ(expected.size() > 1, (selections[s].mask & attrDirectory) != 0);
    ListingPrefetch::Limits three = ahead;
    three.helpers = 3;
    for (int readAhead : {0, 1, 2, 3}) {
      auto drive = open(bytes);
      auto& exfat = dynamic_cast<ExfatDrive&>(*drive);
      if (readAhead != 0)
        exfat.startReadAhead(readAhead == 1 ? ahead : readAhead == 2 ? narrow : three);
      const auto helperDone = [&] {
        if (readAhead == 1 || readAhead == 3) {
          ASSERT_TRUE(eventually([&] { return exfat.readAhead()->idle(); }));
        }
      };
      EXPECT_EQ(walkSummed(*drive, selections[s], false, helperDone), expected) << readAhead;
      // A search after the summaries sees every name as a walk by searches does.
      if (s == 0) {
        EXPECT_EQ(walk(*drive), walk(*searched)) << readAhead;
      }
    }
  }
  // The damaged directory is refused with its reason, and none of its files are counted.
  auto drive = open(bytes);
  const std::vector<std::string> lines = walkSummed(*drive, plain, false);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("status 5 ") != std::string::npos &&
                                   line.find("checksum does not match") != std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(lines);
}

TEST(ExfatReadAhead, StoppingInTheMiddleOfAWalkLeavesTheWalkGoingOnAlone) {
  Tree tree;
  const std::vector<std::uint8_t> bytes = tree.builder.build();
  auto plain = open(bytes);
  const std::vector<std::string> expected = walk(*plain);
  ListingPrefetch::Limits limits;
  limits.directories = 2;  // the helpers wait on a full window when the walk stops them
  for (const auto& [stopAt, helpers] : {std::pair{std::size_t{1}, 1u},
                                        {std::size_t{9}, 1u},
                                        {std::size_t{1}, 3u},
                                        {std::size_t{9}, 3u}}) {
    limits.helpers = helpers;
    auto drive = open(bytes);
    auto& exfat = dynamic_cast<ExfatDrive&>(*drive);
    exfat.startReadAhead(limits);
    // The walk searches stopAt directories with the helper, then goes on without it.
    walk(*drive, {}, stopAt);
    ASSERT_NE(exfat.readAhead(), nullptr);
    exfat.stopReadAhead();
    EXPECT_EQ(exfat.readAhead(), nullptr);
    EXPECT_EQ(walk(*drive), expected) << stopAt;
    EXPECT_EQ(exfat.readAhead(), nullptr);  // stopped for good
    // A drive dropped with its helper at work ends it too.
    auto busy = open(bytes);
    dynamic_cast<ExfatDrive&>(*busy).startReadAhead(ListingPrefetch::Limits{});
    walk(*busy, {}, stopAt);
  }
}

// A clock an hour ahead from 30 March 2020 01:00 UTC to 26 October 2020 01:00 UTC, and for
// two hours from 31 December 2020 23:00, as a zone whose rule leaves its offset around the new
// year: times stored with an offset must come out as LocalOffsets puts them on this clock.
bool summerFields(std::int64_t seconds, LocalFields& fields) {
  const std::int64_t springs = secondsOfFields(LocalFields{2020, 3, 30, 1, 0, 0});
  const std::int64_t autumn = secondsOfFields(LocalFields{2020, 10, 26, 1, 0, 0});
  const std::int64_t newYear = secondsOfFields(LocalFields{2020, 12, 31, 23, 0, 0});
  const bool ahead =
      (seconds >= springs && seconds < autumn) || (seconds >= newYear && seconds < newYear + 7200);
  fields = civilFields(seconds + (ahead ? 3600 : 0));
  return true;
}

TEST(ExfatReadAhead, StoredTimesComeOutOnTheLocalClockAsLocalOffsetsPutsThem) {
  struct Stored {
    int year, month, day, hour, minute;
    std::uint8_t offset;
  };
  const Stored times[] = {
      {2020, 1, 15, 10, 0, 0x80},          {2020, 6, 1, 12, 0, 0x80 | 4},
      {2020, 6, 1, 12, 0, 0x80},           {2020, 3, 30, 1, 58, 0x80},
      {2020, 3, 30, 2, 30, 0x80 | 4},      {2020, 10, 26, 1, 59, 0x80 | 4},
      {2020, 10, 26, 1, 10, 0x80},         {2020, 12, 31, 23, 30, 0x80},
      {2021, 1, 1, 0, 30, 0x80 | 4},       {2021, 1, 1, 3, 0, 0x80},
      {2107, 12, 31, 23, 58, 0x80 | 0x7C}, {1980, 1, 1, 0, 0, 0x80 | 8},
  };
  ExfatBuilder builder;
  for (std::size_t i = 0; i < std::size(times); ++i) {
    const Stored& t = times[i];
    const int file = builder.addFile(ExfatBuilder::root, numbered(u"t", static_cast<int>(i)), 1);
    builder.setModified(
        file, static_cast<std::uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day),
        static_cast<std::uint16_t>((t.hour << 11) | (t.minute << 5)), 100, t.offset);
  }
  const std::vector<std::uint8_t> bytes = builder.build();
  std::string error;
  auto drive = openImageBytes(bytes, 0, error, summerFields);
  ASSERT_NE(drive, nullptr) << error;
  LocalOffsets reference(summerFields);
  FoundEntry entry;
  std::size_t i = 0;
  for (int status = drive->findFirst("\\", "*.*", 0, entry); status == 0;
       status = drive->findNext(entry), ++i) {
    ASSERT_LT(i, std::size(times));
    const Stored& t = times[i];
    int offset = t.offset & 0x7F;
    if ((offset & 0x40) != 0) offset -= 0x80;
    const std::int64_t utc =
        secondsOfFields(LocalFields{t.year, t.month, t.day, t.hour, t.minute, 1}) - offset * 900;
    const DosDateTime expected = reference.dosDateTimeOf(utc);
    EXPECT_EQ(entry.date, expected.date) << i;
    EXPECT_EQ(entry.time, expected.time) << i;
  }
  EXPECT_EQ(i, std::size(times));
}

}  // namespace
}  // namespace kestan::testing
