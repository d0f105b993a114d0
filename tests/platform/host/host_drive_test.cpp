#include "platform/host/host_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dates/dos_date.h"
#include "host_test_support.h"
#include "platform/directory_summary.h"
#include "platform/dos_errors.h"
#include "platform/host/host_services.h"

namespace kestan {
namespace {

using testing::hostServices;
using testing::PermissionChecksApply;
using testing::TempTree;

struct Listed {
  std::uint8_t attributes;
  std::int64_t size;
  bool operator==(const Listed& other) const {
    return attributes == other.attributes && size == other.size;
  }
};

// Every entry a search for fileSpec returns, by name.
std::map<std::string, Listed> search(DosServices& dos, const std::string& fileSpec,
                                     std::uint8_t mask) {
  std::map<std::string, Listed> found;
  FoundEntry entry;
  for (int result = dos.findFirst(fileSpec.c_str(), mask, entry); result == 0;
       result = dos.findNext(entry)) {
    found[entry.name] = {entry.attributes, entry.size};
  }
  return found;
}

std::vector<std::string> namesOf(const std::map<std::string, Listed>& entries) {
  std::vector<std::string> names;
  for (const auto& [name, listed] : entries) names.push_back(name);
  return names;
}

// A tree with every kind of entry the drive has to show.
class HostTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.file("readme.txt", 100);
    tree.file("Makefile", 10);
    tree.file("Data.csv", 30);
    tree.file("data.CSV", 31);
    tree.file(".profile", 40);
    tree.directory(".config");
    tree.file("locked.txt", 50, 0444);
    tree.fifo("pipe");
    tree.directory("My Documents");
    tree.file("My Documents/report 2024.docx", 2024);
    tree.directory("sub");
    tree.link("sub/loop", "..");
    tree.directory("sub/deep");
    tree.file("sub/deep/file.bin", 4096);
    tree.file("sub/deep/large.bin", std::int64_t{5} << 32);
    dos = hostServices({{"KESTANDRIVES", "C=" + tree.root()}}, tree.root());
    drive = dynamic_cast<HostDrive*>(dos->backendOf('C'));
    ASSERT_NE(drive, nullptr);
  }

  TempTree tree;
  std::unique_ptr<HostServices> dos;
  HostDrive* drive = nullptr;
};

TEST_F(HostTreeTest, RootListingShowsNamesAttributesAndSizes) {
  std::map<std::string, Listed> expected = {
      {"README.TXT", {0x20, 100}}, {"MAKEFILE", {0x20, 10}}, {"DATA~1.CSV", {0x20, 30}},
      {"DATA~2.CSV", {0x20, 31}},  {"PROFIL~1", {0x22, 40}}, {"CONFIG~1", {0x12, 0}},
      {"LOCKED.TXT", {0x21, 50}},  {"PIPE", {0x04, 0}},      {"MYDOCU~1", {0x10, 0}},
      {"SUB", {0x10, 0}},
  };
  EXPECT_EQ(search(*dos, "C:\\*.*", 0x17), expected);
}

TEST_F(HostTreeTest, MaskAddsHiddenSystemAndDirectoryEntries) {
  EXPECT_EQ(namesOf(search(*dos, "C:\\*.*", 0x00)),
            (std::vector<std::string>{"DATA~1.CSV", "DATA~2.CSV", "LOCKED.TXT", "MAKEFILE",
                                      "README.TXT"}));
  EXPECT_EQ(search(*dos, "C:\\*.*", 0x02).count("PROFIL~1"), 1u);
  EXPECT_EQ(search(*dos, "C:\\*.*", 0x02).count("CONFIG~1"), 0u);
  EXPECT_EQ(search(*dos, "C:\\*.*", 0x04).count("PIPE"), 1u);
  std::map<std::string, Listed> directories = search(*dos, "C:\\*.*", 0x10);
  EXPECT_EQ(directories.count("SUB"), 1u);
  EXPECT_EQ(directories.count("CONFIG~1"), 0u);
  EXPECT_EQ(search(*dos, "C:\\*.*", 0x12).count("CONFIG~1"), 1u);
}

TEST_F(HostTreeTest, DotEntriesOnlyBelowTheRootAndOnlyWithTheDirectoryBit) {
  EXPECT_EQ(search(*dos, "C:\\*.*", 0x17).count("."), 0u);
  std::map<std::string, Listed> sub = search(*dos, "C:\\SUB\\*.*", 0x17);
  EXPECT_EQ(namesOf(sub), (std::vector<std::string>{".", "..", "DEEP", "LOOP"}));
  EXPECT_EQ(sub["."].attributes, 0x10);
  EXPECT_EQ(sub[".."].attributes, 0x10);
  EXPECT_EQ(search(*dos, "C:\\SUB\\*.*", 0x07).count("."), 0u);
}

TEST_F(HostTreeTest, PatternsMatchTheDosNames) {
  EXPECT_EQ(namesOf(search(*dos, "C:\\*.TXT", 0x17)),
            (std::vector<std::string>{"LOCKED.TXT", "README.TXT"}));
  EXPECT_EQ(namesOf(search(*dos, "C:\\DATA~?.CSV", 0x17)),
            (std::vector<std::string>{"DATA~1.CSV", "DATA~2.CSV"}));
  EXPECT_EQ(namesOf(search(*dos, "c:\\readme.txt", 0x17)),
            (std::vector<std::string>{"README.TXT"}));
  EXPECT_TRUE(search(*dos, "C:\\NOSUCH.*", 0x17).empty());
}

TEST_F(HostTreeTest, AliasesOtherCasesAndFullHostNamesReachTheSameEntry) {
  const char* documents[] = {"C:\\MYDOCU~1", "c:\\mydocu~1", "C:\\My Documents"};
  for (const char* path : documents) {
    EXPECT_EQ(dos->fileStatus(path), PathKind::Directory) << path;
    std::map<std::string, Listed> inside = search(*dos, std::string(path) + "\\*.*", 0x17);
    EXPECT_EQ(inside["REPORT~1.DOC"], (Listed{0x20, 2024})) << path;
  }
  EXPECT_EQ(search(*dos, "C:\\My Documents\\report 2024.docx", 0x17).count("REPORT~1.DOC"), 1u);
  EXPECT_EQ(search(*dos, "C:\\DATA~2.CSV", 0x17)["DATA~2.CSV"].size, 31);
  EXPECT_EQ(dos->fileStatus("C:\\sub\\DEEP\\file.BIN"), PathKind::File);
  EXPECT_EQ(dos->fileStatus("C:\\SUB\\DEEP\\"), PathKind::Directory);
  EXPECT_EQ(dos->fileStatus("C:\\"), PathKind::Directory);
  EXPECT_EQ(dos->fileStatus("C:\\SUB\\NOSUCH"), PathKind::Missing);
  EXPECT_EQ(dos->fileStatus("C:\\SUB\\*.*"), PathKind::Missing);
  EXPECT_EQ(search(*dos, "C:\\SUB\\DEEP\\*.*", 0x17)["LARGE.BIN"].size, std::int64_t{5} << 32);
}

TEST(HostNames, EveryLengthOfNameIsListedWhole) {
  // Each name's length is told from its listing record's end: names of every length across
  // two records' worth of padding and the longest, the short ones reached again by name.
  TempTree tree;
  tree.directory("d");
  std::int64_t total = 0;
  std::vector<std::string> names;
  for (std::size_t length = 1; length <= 40; ++length) names.push_back(std::string(length, 'n'));
  names.push_back(std::string(255, 'L'));
  for (const std::string& name : names) {
    tree.file("d/" + name, static_cast<std::int64_t>(name.size()));
    total += static_cast<std::int64_t>(name.size());
  }
  auto dos = hostServices({{"KESTANDRIVES", "C=" + tree.root()}}, tree.root());
  const std::map<std::string, Listed> found = search(*dos, "C:\\D\\*.*", 0x07);
  std::int64_t sizes = 0;
  for (const auto& [name, listed] : found) sizes += listed.size;
  EXPECT_EQ(found.size(), names.size());
  EXPECT_EQ(sizes, total);
  for (const std::string& name : names) {
    if (name.size() > 40) continue;  // beyond the longest path a request may give
    EXPECT_EQ(dos->fileStatus(("C:\\D\\" + name).c_str()), PathKind::File) << name.size();
  }
}

TEST_F(HostTreeTest, LinksAreEntriesOfTheirOwnAndAreNotFollowed) {
  std::map<std::string, Listed> sub = search(*dos, "C:\\SUB\\*.*", 0x17);
  EXPECT_EQ(sub["LOOP"], (Listed{0x04, 2}));  // its own size: the length of ".."
  EXPECT_EQ(dos->fileStatus("C:\\SUB\\LOOP"), PathKind::File);
  FoundEntry entry;
  EXPECT_NE(dos->findFirst("C:\\SUB\\LOOP\\*.*", 0x17, entry), 0);
  EXPECT_NE(dos->findFirst("C:\\PIPE\\*.*", 0x17, entry), 0);
}

// What a walk of the whole drive adds up to.
struct WalkTotals {
  int directories = 0;
  int files = 0;
  std::int64_t bytes = 0;
  std::size_t mostOpen = 0;
};

// Walks as the directory walker does: one search per directory, its subdirectories entered
// only after the search is complete.
void walk(HostServices& dos, HostDrive& drive, const std::string& directory, WalkTotals& totals) {
  ++totals.directories;
  std::vector<std::string> subdirectories;
  FoundEntry entry;
  std::string fileSpec = directory + "*.*";
  for (int result = dos.findFirst(fileSpec.c_str(), 0x17, entry); result == 0;
       result = dos.findNext(entry)) {
    std::string name = entry.name;
    if ((entry.attributes & 0x10) != 0) {
      if (name != "." && name != "..") subdirectories.push_back(name);
    } else {
      ++totals.files;
      totals.bytes += entry.size;
    }
  }
  totals.mostOpen = std::max(totals.mostOpen, drive.openDirectories());
  for (const std::string& name : subdirectories) walk(dos, drive, directory + name + "\\", totals);
}

TEST_F(HostTreeTest, WalkCountsWhatTheTreeHoldsReadingEachDirectoryOnce) {
  std::size_t readsBefore = drive->directoryReads();
  WalkTotals totals;
  walk(*dos, *drive, "C:\\", totals);
  // Directories: the root, .config, My Documents, sub, sub/deep.
  EXPECT_EQ(totals.directories, 5);
  // Files: seven in the root (the pipe among them), the report, the link, two in deep.
  EXPECT_EQ(totals.files, 11);
  EXPECT_EQ(totals.bytes,
            100 + 10 + 30 + 31 + 40 + 50 + 0 + 2024 + 2 + 4096 + (std::int64_t{5} << 32));
  EXPECT_EQ(drive->directoryReads() - readsBefore, 5u);
  EXPECT_LE(totals.mostOpen, 3u);  // the root, sub, sub/deep
}

TEST_F(HostTreeTest, AWalkWithHelpersReadingAheadCountsWhatAWalkWithoutDoes) {
  // The services start read-ahead on their drives (a thread per processor the process may
  // use); the same walk without helpers, and with more of them than directories, adds up the
  // same.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int processors =
      ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  if (processors > 1) {
    EXPECT_GT(drive->readAheadHelpers(), 0u);
  }
  std::vector<WalkTotals> totals(3);
  walk(*dos, *drive, "C:\\", totals[0]);
  drive->stopReadAhead();
  EXPECT_EQ(drive->readAheadHelpers(), 0u);
  walk(*dos, *drive, "C:\\", totals[1]);
  ListingDrive::ReadAheadLimits limits;
  limits.helpers = 8;
  drive->startReadAhead(limits);
  walk(*dos, *drive, "C:\\", totals[2]);
  for (const WalkTotals& each : totals) {
    EXPECT_EQ(each.directories, 5);
    EXPECT_EQ(each.files, 11);
    EXPECT_EQ(each.bytes, totals[1].bytes);
    EXPECT_LE(each.mostOpen, 3u);
  }
}

// The same walk from the drive's summaries: each directory's files summed by the drive (by
// its helpers, when they read it first), its subdirectories entered in turn.
void walkSummed(HostServices& dos, const std::string& directory, WalkTotals& totals) {
  ++totals.directories;
  FileSelection selection;
  selection.mask = 0x16;
  DirectorySummary summary;
  ASSERT_TRUE(dos.summariseDirectory(directory.c_str(), selection, summary));
  totals.files += static_cast<int>(summary.sums.fileCount);
  totals.bytes += summary.sums.totalBytes;
  for (const auto& name : summary.subdirectories) {
    walkSummed(dos, directory + name.data() + "\\", totals);
  }
}

TEST_F(HostTreeTest, ASummedWalkAddsUpAsTheSearchesWithHelpersOrWithout) {
  WalkTotals searched;
  walk(*dos, *drive, "C:\\", searched);
  for (unsigned helpers : {0u, 8u}) {
    drive->stopReadAhead();
    ListingDrive::ReadAheadLimits limits;
    limits.helpers = helpers;
    drive->startReadAhead(limits);
    WalkTotals summed;
    walkSummed(*dos, "C:\\", summed);
    EXPECT_EQ(summed.directories, searched.directories) << helpers;
    EXPECT_EQ(summed.files, searched.files) << helpers;
    EXPECT_EQ(summed.bytes, searched.bytes) << helpers;
  }
}

TEST_F(HostTreeTest, SearchesEndAndANewSearchAbandonsTheOldOne) {
  FoundEntry first;
  ASSERT_EQ(dos->findFirst("C:\\*.TXT", 0x17, first), 0);
  FoundEntry second;
  ASSERT_EQ(dos->findFirst("C:\\SUB\\*.*", 0x17, second), 0);
  EXPECT_NE(dos->findNext(first), 0);
  int more = 0;
  while (dos->findNext(second) == 0) ++more;
  EXPECT_EQ(more, 3);  // "..", DEEP, LOOP after "."
  EXPECT_NE(dos->findNext(second), 0);
}

TEST_F(HostTreeTest, UnreadableDirectorySearchesAsEmpty) {
  tree.directory("noread");
  tree.file("noread/secret.txt", 7);
  tree.setMode("noread", 0);
  PermissionChecksApply checks;
  if (!checks.active()) GTEST_SKIP() << "running as root and cannot drop the file capabilities";
  // Mode 0: the owner may not write, so the directory is read-only too.
  EXPECT_EQ(search(*dos, "C:\\*.*", 0x17)["NOREAD"].attributes, 0x11);
  EXPECT_EQ(dos->fileStatus("C:\\NOREAD"), PathKind::Directory);
  FoundEntry entry;
  EXPECT_NE(dos->findFirst("C:\\NOREAD\\*.*", 0x17, entry), 0);
  EXPECT_EQ(dos->fileStatus("C:\\NOREAD\\SECRET.TXT"), PathKind::Missing);
}

TEST_F(HostTreeTest, DiskFreeComesFromTheVolume) {
  DiskSpace space;
  ASSERT_EQ(dos->getDiskFree(3, space), 0);
  struct statvfs figures {};
  ASSERT_EQ(::statvfs(tree.root().c_str(), &figures), 0);
  EXPECT_EQ(std::uint64_t{space.sectorsPerCluster} * space.bytesPerSector, figures.f_frsize);
  // What a host volume has in use is never what its entries need, whether the drive is a
  // directory below the mount point or the whole volume: the total is not claimed.
  EXPECT_FALSE(space.totalClustersKnown);
  DiskSpace wholeVolume;
  ASSERT_EQ(HostDrive::open("/")->getDiskFree(wholeVolume), 0);
  EXPECT_FALSE(wholeVolume.totalClustersKnown);
  // Figures of a live volume move a little between the two queries.
  auto near = [](std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) < 4096; };
  EXPECT_TRUE(near(space.freeClusters, figures.f_bavail));
  EXPECT_TRUE(near(space.totalClusters, figures.f_blocks - figures.f_bfree + figures.f_bavail));
  EXPECT_NE(dos->getDiskFree(4, space), 0);
  EXPECT_NE(dos->getDiskFree(0, space), 0);
  EXPECT_NE(dos->getDiskFree(27, space), 0);
}

// Sets TZ for the life of the object.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (hadOld_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

TEST(HostDateTest, LocalTimeHeldToTheDosRange) {
  struct Case {
    const char* zone;
    std::int64_t seconds;
    DosDate date;
    std::uint16_t time;
  };
  // 946764000 is 1 January 2000, 22:00:00 UTC.
  const Case cases[] = {
      {"UTC0", 946764000, packDosDate(2000, 1, 1), (22 << 11)},
      {"XXX-5", 946764000, packDosDate(2000, 1, 2), (3 << 11)},
      {"XXX+3", 946764000 + 125, packDosDate(2000, 1, 1), (19 << 11) | (2 << 5) | 2},
      {"UTC0", 0, packDosDate(1980, 1, 1), 0},
      {"UTC0", -86400 * 365, packDosDate(1980, 1, 1), 0},
      {"UTC0", 4354819200, packDosDate(2107, 12, 31), (23 << 11) | (59 << 5) | 29},  // 2108
  };
  for (const Case& c : cases) {
    TimeZone zone(c.zone);
    DosDateTime packed = dosDateTimeOf(c.seconds);
    EXPECT_EQ(packed.date, c.date) << c.zone << " " << c.seconds;
    EXPECT_EQ(packed.time, c.time) << c.zone << " " << c.seconds;
  }
}

TEST(HostDateTest, AZoneChangedWhileTheProcessRunsIsFollowed) {
  // 1 July 2020, 12:00 UTC: summer time in both zones.
  const std::int64_t noon = 1593604800;
  TimeZone first("Europe/Berlin");
  EXPECT_EQ(dosDateTimeOf(noon).time, 14 << 11);
  {
    // Read again with tzset: the next conversion sees it.
    TimeZone second("America/New_York");
    EXPECT_EQ(dosDateTimeOf(noon).time, 8 << 11);
  }
  EXPECT_EQ(dosDateTimeOf(noon).time, 14 << 11);
  // Changed without tzset: noticed when the next directory is read.
  const char* old = std::getenv("TZ");
  const std::string kept = old != nullptr ? old : "";
  syncLocalZone();
  ::setenv("TZ", "Asia/Tokyo", 1);
  syncLocalZone();
  EXPECT_EQ(dosDateTimeOf(noon).time, 21 << 11);
  ::setenv("TZ", kept.c_str(), 1);
  syncLocalZone();
  EXPECT_EQ(dosDateTimeOf(noon).time, 14 << 11);
}

// The dates of files in zone's local time, as the C library tells them.
DosDateTime libraryDate(std::int64_t seconds) {
  LocalFields fields;
  if (!hostLocalFields(seconds, fields)) return earliestDosDateTime();
  return packLocalDateTime(fields.year, fields.month, fields.day, fields.hour, fields.minute,
                           fields.second);
}

// The helpers convert dates with the zone the walk learnt for them before they started: the
// dates are the C library's own, in a zone with summer time, on both sides of its changes and
// after the zone has changed while the drive is open (noticed at the next directory the walk
// reads itself) or the read-ahead is started again.
TEST(HostDateTest, DatesReadAheadAreTheLibrarysAcrossAChangeOfZone) {
  TempTree tree;
  // 1 January 2000, 1 July 2020 noon, a second either side of the change of 25 October 2020
  // (01:00 UTC) and of 28 March 2021 (01:00 UTC), 1950 (held to 1980) and 2150 (held to 2107).
  const std::int64_t times[] = {946764000,  1593604800, 1603587599, 1603587600,
                                1616893199, 1616893200, -631152000, 5680281600};
  std::map<std::string, std::int64_t> dated;
  for (int d = 0; d < 6; ++d) {
    const std::string directory = "dir" + std::to_string(d);
    tree.directory(directory);
    for (std::size_t i = 0; i < std::size(times); ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      tree.file(directory + "/" + name, 1);
      tree.modified(directory + "/" + name, times[i]);
      dated["\\DIR" + std::to_string(d) + "\\" + "F" + std::to_string(i) + ".TXT"] = times[i];
    }
  }
  auto expectLibraryDates = [&](HostDrive& drive, const char* zone) {
    for (int d = 0; d < 6; ++d) {
      const std::string directory = "\\DIR" + std::to_string(d);
      FoundEntry entry;
      int found = 0;
      for (int r = drive.findFirst(directory.c_str(), "*.TXT", 0x16, entry); r == 0;
           r = drive.findNext(entry)) {
        ++found;
        const std::int64_t seconds = dated[directory + "\\" + entry.name];
        const DosDateTime expected = libraryDate(seconds);
        EXPECT_EQ(entry.date, expected.date) << zone << " " << directory << " " << entry.name;
        EXPECT_EQ(entry.time, expected.time) << zone << " " << directory << " " << entry.name;
      }
      EXPECT_EQ(found, static_cast<int>(std::size(times))) << zone << " " << directory;
    }
  };
  TimeZone berlin("Europe/Berlin");
  auto drive = HostDrive::open(tree.root());
  ASSERT_NE(drive, nullptr);
  ListingDrive::ReadAheadLimits limits;
  limits.helpers = 3;
  drive->startReadAhead(limits);
  FoundEntry entry;
  drive->findFirst("\\", "*.*", 0x16, entry);  // the root's subdirectories go to the helpers
  while (drive->findNext(entry) == 0) {
  }
  expectLibraryDates(*drive, "Europe/Berlin");
  {
    TimeZone newYork("America/New_York");
    expectLibraryDates(*drive, "America/New_York, the walk reading");
    drive->startReadAhead(limits);
    drive->findFirst("\\", "*.*", 0x16, entry);
    while (drive->findNext(entry) == 0) {
    }
    expectLibraryDates(*drive, "America/New_York, read ahead");
  }
}

// The zone is looked at as each area starts, not per directory: TZ changed (without tzset)
// between two areas of one run is seen by the second, with and without read-ahead, even when
// the second area is the first one again and shares all its directories.
TEST(HostDateTest, AZoneChangedBetweenTwoAreasIsSeenByTheSecond) {
  TempTree tree;
  tree.directory("a");
  tree.file("a/late.txt", 1);
  tree.modified("a/late.txt", 1593642600);  // 1 July 2020, 22:30 UTC
  for (const char* threads : {"1", "3"}) {
    TimeZone berlin("Europe/Berlin");
    auto dos = hostServices({{"KESTANDRIVES", "C=" + tree.root()}, {"KESTANTHREADS", threads}},
                            tree.root());
    auto areaDate = [&] {
      DiskSpace space;
      EXPECT_EQ(dos->getDiskFree(3, space), 0);
      FileSelection selection;
      selection.mask = 0x16;
      DirectorySummary summary;
      EXPECT_TRUE(dos->summariseDirectory("C:\\A\\", selection, summary));
      return summary.sums.latestDate;
    };
    EXPECT_EQ(areaDate(), packDosDate(2020, 7, 2)) << threads;
    ::setenv("TZ", "America/New_York", 1);
    EXPECT_EQ(areaDate(), packDosDate(2020, 7, 1)) << threads;
  }
}

// A summary converts only the times that can give the latest date: whatever the order the
// files are listed in, its latest date is the latest a search of them shows, for times an
// hour apart (more near the latest than are held at once), a day apart, all the same, and an
// old file among new ones.
TEST(HostDateTest, ASummaryGivesTheLatestDateASearchShows) {
  TimeZone berlin("Europe/Berlin");
  const std::int64_t base = 1603576800;  // 24 October 2020, 22:00 UTC: midnight in Berlin
  struct Case {
    const char* directory;
    int files;
    std::int64_t step;
  };
  const Case cases[] = {{"hours", 60, 3600}, {"days", 60, 86400}, {"same", 20, 0}};
  TempTree tree;
  for (const Case& c : cases) {
    tree.directory(c.directory);
    for (int k = 0; k < c.files; ++k) {
      // Scrambled, so that neither listing order runs with the times.
      const int place = (k * 37) % c.files;
      const std::string name = std::string(c.directory) + "/f" + std::to_string(k) + ".txt";
      tree.file(name, k + 1);
      tree.modified(name, base + place * c.step);
    }
    tree.file(std::string(c.directory) + "/old.txt", 1);
    tree.modified(std::string(c.directory) + "/old.txt", 946764000);
  }
  for (const char* threads : {"1", "3"}) {
    auto dos = hostServices({{"KESTANDRIVES", "C=" + tree.root()}, {"KESTANTHREADS", threads}},
                            tree.root());
    for (const Case& c : cases) {
      const std::string directory = std::string("C:\\") + c.directory + "\\";
      std::uint16_t searched = 0;
      FoundEntry entry;
      const std::string pattern = directory + "*.*";
      for (int r = dos->findFirst(pattern.c_str(), 0x06, entry); r == 0; r = dos->findNext(entry)) {
        searched = std::max(searched, entry.date);
      }
      FileSelection selection;
      selection.mask = 0x16;
      DirectorySummary summary;
      ASSERT_TRUE(dos->summariseDirectory(directory.c_str(), selection, summary));
      EXPECT_EQ(summary.sums.fileCount, c.files + 1) << threads << " " << c.directory;
      EXPECT_EQ(summary.sums.latestDate, searched) << threads << " " << c.directory;
      EXPECT_NE(searched, 0) << c.directory;
    }
  }
}

TEST(HostDateTest, SearchGivesTheModificationDate) {
  TempTree tree;
  tree.file("old.txt", 1);
  tree.modified("old.txt", 946764000);
  TimeZone zone("XXX-5");
  auto dos = hostServices({{"KESTANDRIVES", "C=" + tree.root()}}, tree.root());
  FoundEntry entry;
  ASSERT_EQ(dos->findFirst("C:\\OLD.TXT", 0, entry), 0);
  EXPECT_EQ(entry.date, packDosDate(2000, 1, 2));
}

TEST(HostAttributesTest, ByKindPermissionAndName) {
  EXPECT_EQ(hostAttributes("a", S_IFREG | 0644), 0x20);
  EXPECT_EQ(hostAttributes("a", S_IFREG | 0444), 0x21);
  EXPECT_EQ(hostAttributes(".a", S_IFREG | 0600), 0x22);
  EXPECT_EQ(hostAttributes("d", S_IFDIR | 0755), 0x10);
  EXPECT_EQ(hostAttributes("d", S_IFDIR | 0555), 0x11);
  EXPECT_EQ(hostAttributes("..", S_IFDIR | 0755), 0x10);
  EXPECT_EQ(hostAttributes("l", S_IFLNK | 0777), 0x04);
  EXPECT_EQ(hostAttributes("c", S_IFCHR | 0666), 0x04);
  EXPECT_EQ(hostAttributes("s", S_IFSOCK | 0755), 0x04);
  EXPECT_EQ(hostAttributes(".p", S_IFIFO | 0644), 0x06);
}

// The aliases of a directory, each identified by the size of its file.
std::map<std::string, std::int64_t> aliasesBySize(const std::string& root) {
  auto dos = hostServices({{"KESTANDRIVES", "C=" + root}}, root);
  std::map<std::string, std::int64_t> result;
  for (const auto& [name, listed] : search(*dos, "C:\\*.*", 0x17)) result[name] = listed.size;
  return result;
}

TEST(HostExecutableTest, ARegularFileWithAnExecuteBitIsOneTheMachineRuns) {
  TempTree tree;
  tree.file("tool", 10, 0755);
  tree.file("group.sh", 10, 0610);
  tree.file("notes.com", 10, 0644);  // a program's extension, but the machine would not run it
  tree.directory("bin");
  tree.fifo("pipe");
  tree.link("link", "tool");
  auto dos = hostServices({{"KESTANDRIVES", "C=" + tree.root()}}, tree.root());
  std::map<std::string, int> executable;
  FoundEntry entry;
  for (int r = dos->findFirst("C:\\*.*", 0x17, entry); r == 0; r = dos->findNext(entry)) {
    executable[entry.name] = entry.executable;
  }
  const std::map<std::string, int> expected = {{"TOOL", 1}, {"GROUP.SH", 1}, {"NOTES.COM", 0},
                                               {"BIN", -1}, {"PIPE", 0},     {"LINK", 0}};
  EXPECT_EQ(executable, expected);
}

TEST(HostAliasTest, SameTreeGivesSameAliasesWhateverTheCreationOrder) {
  const std::vector<std::string> names = {
      "Long file name one.txt",
      "Long file name two.txt",
      "long file name three.txt",
      "Readme.TXT",
      "README.txt",
      "readme.txt",
      "a b c",
      "a.b.c",
      "LONGFI~1.TXT",
      "x+y=z",
  };
  TempTree forward;
  TempTree backward;
  for (std::size_t i = 0; i < names.size(); ++i) forward.file(names[i], 10 + static_cast<int>(i));
  for (std::size_t i = names.size(); i-- > 0;) backward.file(names[i], 10 + static_cast<int>(i));
  std::map<std::string, std::int64_t> first = aliasesBySize(forward.root());
  EXPECT_EQ(first.size(), names.size());
  EXPECT_EQ(first, aliasesBySize(forward.root()));
  EXPECT_EQ(first, aliasesBySize(backward.root()));
  EXPECT_EQ(first["LONGFI~1.TXT"], 18);  // the host name that is already this short name
}

// A search of a mount point says so (and nothing else), whether the walk came to it by a
// search of its parent, by a path typed, or with helpers reading ahead; the entry is there as a
// directory, what it holds is not.
void expectMountPoint(HostServices& dos, const std::string& parent, const std::string& name) {
  std::map<std::string, Listed> listed = search(dos, parent + "*.*", 0x17);
  ASSERT_EQ(listed.count(name), 1u);
  EXPECT_EQ(listed[name].attributes & 0x10, 0x10);
  EXPECT_EQ(dos.fileStatus((parent + name).c_str()), PathKind::Directory);
  FoundEntry entry;
  EXPECT_EQ(dos.findFirst((parent + name + "\\*.*").c_str(), 0x17, entry), dosOtherVolume);
  EXPECT_EQ(dos.backendOf(parent[0])->failureReason(), nullptr);
  EXPECT_EQ(dos.findFirst((parent + name + "\\X\\*.*").c_str(), 0x17, entry), dosPathNotFound);
}

TEST(HostMountTest, AnotherFileSystemIsListedButNotEntered) {
  if (mountRootOf("/proc/1") != "/proc") GTEST_SKIP() << "/proc is not a mount of its own here";
  TempTree tree;
  for (const char* threads : {"1", "4"}) {
    auto dos = hostServices(
        {{"KESTANDRIVES", "C=" + tree.root() + ";D=/"}, {"KESTANTHREADS", threads}}, tree.root());
    expectMountPoint(*dos, "D:\\", "PROC");
    EXPECT_EQ(dos->fileStatus("D:\\PROC\\1"), PathKind::Missing);
    // Typed first, before any search of its parent told what it is.
    auto typed = hostServices({{"KESTANDRIVES", "D=/"}, {"KESTANTHREADS", threads}}, tree.root());
    FoundEntry entry;
    EXPECT_EQ(typed->findFirst("D:\\PROC\\*.*", 0x17, entry), dosOtherVolume);
  }
}

// File systems that answer over a network or through a server in user space keep more reads
// in flight; local ones do not. A drive tells which its root is on.
TEST(HostMountTest, NetworkAndUserSpaceFileSystemsAreLatencyBound) {
  const std::vector<std::pair<unsigned long, bool>> cases = {
      {0x65735546UL, true},   // FUSE
      {0x6969UL, true},       // NFS
      {0xFF534D42UL, true},   // CIFS
      {0xFE534D42UL, true},   // SMB2
      {0x01021997UL, true},   // 9P
      {0xEF53UL, false},      // ext2/3/4
      {0x01021994UL, false},  // tmpfs
      {0x58465342UL, false},  // XFS
      {0x9123683EUL, false},  // Btrfs
      {0UL, false},
  };
  for (const auto& [type, expected] : cases) {
    EXPECT_EQ(latencyBoundFileSystem(type), expected) << std::hex << type;
  }
  TempTree tree;
  struct statfs volume {};
  ASSERT_EQ(::statfs(tree.root().c_str(), &volume), 0);
  auto drive = HostDrive::open(tree.root());
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(drive->latencyBound(),
            latencyBoundFileSystem(static_cast<unsigned long>(volume.f_type)));
}

// A file system of its own mounted inside the tree (a tmpfs, where the tests may mount).
TEST(HostMountTest, ATmpfsMountedInsideTheTreeIsAnotherVolume) {
  TempTree tree;
  tree.directory("inside");
  tree.directory("inside/mnt");
  tree.file("inside/kept.txt", 5);
  if (::geteuid() != 0 ||
      ::mount("kestan-test", tree.path("inside/mnt").c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{tree.path("inside/mnt")};
  {
    int fd = ::open(tree.path("inside/mnt/hidden.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  for (const char* threads : {"1", "8"}) {
    auto dos = hostServices({{"KESTANDRIVES", "C=" + tree.root()}, {"KESTANTHREADS", threads}},
                            tree.root());
    search(*dos, "C:\\*.*", 0x17);  // the helpers, if any, read INSIDE ahead
    expectMountPoint(*dos, "C:\\INSIDE\\", "MNT");
  }
}

// What a walk learns of one directory: its summary, its search and its machine's names.
struct DirectoryView {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::uint16_t latestDate = 0;
  std::vector<std::string> subdirectories;
  std::map<std::string, Listed> searched;
  std::string nativeName;
  std::string hostPath;
  bool operator==(const DirectoryView&) const = default;
};

DirectoryView viewOf(HostServices& dos, const std::string& directory) {
  DirectoryView view;
  FileSelection selection;
  selection.mask = 0x16;
  DirectorySummary summary;
  EXPECT_TRUE(dos.summariseDirectory(directory.c_str(), selection, summary));
  view.files = summary.sums.fileCount;
  view.bytes = summary.sums.totalBytes;
  view.latestDate = summary.sums.latestDate;
  for (const auto& name : summary.subdirectories) view.subdirectories.push_back(name.data());
  view.searched = search(dos, directory + "*.*", 0x16);
  NativeNames names;
  EXPECT_TRUE(dos.nativeNamesOf(directory.c_str(), names));
  view.nativeName = names.name;
  view.hostPath = names.hostPath;
  return view;
}

// The drive keeps the levels of the path it left for the next directories at their depths:
// a shallow directory after a deep one, a sibling after a deeper subtree and a parent again
// after its children show what a drive that never walked anywhere else shows of them.
TEST(HostLevelReuseTest, DirectoriesEnteredAfterDeeperOnesShowWhatAFreshDriveShows) {
  TempTree tree;
  const char* directories[] = {
      "deep", "deep/a", "deep/a/b", "deep/a/b/c", "deep/a/b/c/Long Name d", "deep/a/b2", "shallow"};
  std::int64_t size = 1;
  for (const char* directory : directories) {
    tree.directory(directory);
    const std::string at = directory;
    tree.file(at + "/readme.txt", size++);
    tree.file(at + "/A long file name.text", size++);
    tree.modified(at + "/readme.txt", 946764000 + size * 86400);
  }
  tree.file("deep/a/b/c/Long Name d/only here.bin", 4096);
  tree.file("shallow/x.y", 7);
  const std::vector<std::string> order = {
      "C:\\DEEP\\A\\B\\C\\LONGNA~1\\", "C:\\SHALLOW\\", "C:\\DEEP\\A\\B2\\",
      "C:\\DEEP\\A\\B\\C\\",           "C:\\DEEP\\",    "C:\\DEEP\\A\\B\\C\\LONGNA~1\\"};
  for (const char* threads : {"1", "3"}) {
    auto walked = hostServices({{"KESTANDRIVES", "C=" + tree.root()}, {"KESTANTHREADS", threads}},
                               tree.root());
    for (const std::string& directory : order) {
      auto fresh = hostServices({{"KESTANDRIVES", "C=" + tree.root()}, {"KESTANTHREADS", threads}},
                                tree.root());
      const DirectoryView expected = viewOf(*fresh, directory);
      EXPECT_FALSE(expected.searched.empty()) << directory;
      EXPECT_TRUE(viewOf(*walked, directory) == expected) << threads << " " << directory;
    }
  }
}

// A directory that may be read but not searched (mode 0644) lists its names, but none of
// them can be told: its search is refused, never empty.
TEST(HostPermissionTest, ADirectoryListedButNotEnteredIsRefused) {
  TempTree tree;
  tree.directory("shut");
  tree.file("shut/inside.txt", 9);
  tree.directory("shut/below");
  tree.directory("empty");
  tree.setMode("shut", 0644);
  tree.setMode("empty", 0644);
  PermissionChecksApply checks;
  if (!checks.active()) GTEST_SKIP() << "running as root and cannot drop the file capabilities";
  for (const char* threads : {"1", "4"}) {
    auto dos = hostServices({{"KESTANDRIVES", "C=" + tree.root()}, {"KESTANTHREADS", threads}},
                            tree.root());
    EXPECT_EQ(search(*dos, "C:\\*.*", 0x17).count("SHUT"), 1u);
    FoundEntry entry;
    EXPECT_EQ(dos->findFirst("C:\\SHUT\\*.*", 0x17, entry), dosAccessDenied) << threads;
    const char* reason = dos->backendOf('C')->failureReason();
    ASSERT_NE(reason, nullptr);
    EXPECT_STREQ(reason, "Permission denied");
    // Nothing in it to hide: an empty one searches as empty.
    EXPECT_EQ(namesOf(search(*dos, "C:\\EMPTY\\*.*", 0x17)), (std::vector<std::string>{".", ".."}));
    // Summed, the same: refused, and empty.
    FileSelection selection;
    selection.mask = 0x17;
    DirectorySummary summary;
    ASSERT_TRUE(dos->summariseDirectory("C:\\SHUT\\", selection, summary));
    EXPECT_EQ(summary.status, dosAccessDenied) << threads;
    EXPECT_EQ(summary.failure, "Permission denied") << threads;
    ASSERT_TRUE(dos->summariseDirectory("C:\\EMPTY\\", selection, summary));
    EXPECT_EQ(summary.status, 0) << threads;
    EXPECT_EQ(summary.entries, 2) << threads;
  }
}

// Directories read ahead and summed wait for the walk without a descriptor each: once the
// helpers have read the whole tree, the process holds about as many as there are helpers,
// however many directories wait. The summed walk that follows opens none of them again.
class HostReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int d = 0; d < 6; ++d) {
      const std::string parent = "d" + std::to_string(d);
      tree.directory(parent);
      tree.file(parent + "/top.txt", 7);
      for (int l = 0; l < 20; ++l) {
        const std::string leaf = parent + "/l" + std::to_string(10 + l);
        tree.directory(leaf);
        tree.file(leaf + "/f.txt", 3);
      }
    }
    dos = hostServices({{"KESTANDRIVES", "C=" + tree.root()}}, tree.root());
    drive = dynamic_cast<HostDrive*>(dos->backendOf('C'));
    ASSERT_NE(drive, nullptr);
    drive->stopReadAhead();
    ListingDrive::ReadAheadLimits limits;
    limits.helpers = helpers;
    limits.directories = 1024;
    limits.bytes = std::size_t{64} << 20;
    limits.handles = 1024;
    drive->startReadAhead(limits);
  }

  static std::size_t descriptors() {
    std::size_t count = 0;
    if (DIR* listing = ::opendir("/proc/self/fd")) {
      while (::readdir(listing) != nullptr) ++count;
      ::closedir(listing);
    }
    return count;
  }

  // Sums the root and D0 (into d0), then lets the helpers read ahead all they may: D1 to D5
  // and everything in them (the walk reads D0 itself, the first it enters).
  void enterAndSettle(const FileSelection& selection, DirectorySummary& d0) {
    DirectorySummary summary;
    ASSERT_TRUE(dos->summariseDirectory("C:\\", selection, summary));
    ASSERT_TRUE(dos->summariseDirectory("C:\\D0\\", selection, d0));
    drive->settleReadAhead();
  }

  static constexpr unsigned helpers = 2;
  TempTree tree;
  std::unique_ptr<HostServices> dos;
  HostDrive* drive = nullptr;
};

TEST_F(HostReadAheadTest, DirectoriesWaitingSummedHoldNoDescriptors) {
  FileSelection selection;
  selection.mask = 0x16;
  const std::size_t before = descriptors();
  DirectorySummary d0;
  enterAndSettle(selection, d0);
  // 105 directories read and waiting; held: D0 on the walk's path, and one each helper may
  // still be giving back.
  EXPECT_LE(descriptors(), before + 1 + helpers + 2);
  WalkTotals totals;
  totals.directories = 1;
  totals.files = static_cast<int>(d0.sums.fileCount);
  totals.bytes = d0.sums.totalBytes;
  for (const auto& name : d0.subdirectories) {
    walkSummed(*dos, std::string("C:\\D0\\") + name.data() + "\\", totals);
  }
  for (int d = 1; d < 6; ++d) walkSummed(*dos, "C:\\D" + std::to_string(d) + "\\", totals);
  EXPECT_EQ(totals.directories, 6 + 6 * 20);
  EXPECT_EQ(totals.files, 6 + 6 * 20);
  EXPECT_EQ(totals.bytes, 6 * 7 + 6 * 20 * 3);
  EXPECT_EQ(drive->reopens(), 0u);
}

// A search of a directory that gave its descriptor back opens it again and sees it as it is
// now; one replaced since (another directory under the same name) reads as a directory
// removed under the walk: empty.
TEST_F(HostReadAheadTest, ADirectorySearchedAgainIsOpenedAgainUnlessReplaced) {
  FileSelection selection;
  selection.mask = 0x16;
  DirectorySummary d0;
  enterAndSettle(selection, d0);
  const std::size_t before = descriptors();
  tree.file("d1/l11/late.txt", 1);
  ASSERT_EQ(::rename(tree.path("d1/l10").c_str(), tree.path("d1/old").c_str()), 0);
  tree.directory("d1/l10");
  tree.file("d1/l10/new.txt", 1);
  // D1 summed as the walk would before it enters its subdirectories: from what a helper read.
  DirectorySummary d1;
  ASSERT_TRUE(dos->summariseDirectory("C:\\D1\\", selection, d1));
  EXPECT_EQ(d1.subdirectories.size(), 20u);
  EXPECT_EQ(drive->reopens(), 0u);
  EXPECT_EQ(namesOf(search(*dos, "C:\\D1\\L10\\*.*", 0x16)), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(drive->reopens(), 1u);
  EXPECT_EQ(namesOf(search(*dos, "C:\\D1\\L11\\*.*", 0x16)),
            (std::vector<std::string>{".", "..", "F.TXT", "LATE.TXT"}));
  EXPECT_EQ(drive->reopens(), 2u);
  // L11, on the walk's path, is open again; D1 needs none; the one found replaced holds none.
  EXPECT_LE(descriptors(), before + 1);
}

// Directories removed after a helper read them: the walk takes what was read (a table read
// ahead is the directory as it was then), a search of one afterwards finds it gone, and the
// siblings entered after it, into the levels it left, show what they hold.
TEST_F(HostReadAheadTest, ADirectoryRemovedAfterAHelperReadItShowsWhatWasRead) {
  FileSelection selection;
  selection.mask = 0x16;
  DirectorySummary d0;
  enterAndSettle(selection, d0);
  for (const char* leaf : {"d2/l12", "d2/l13"}) {
    ASSERT_EQ(::unlink(tree.path(std::string(leaf) + "/f.txt").c_str()), 0);
    ASSERT_EQ(::rmdir(tree.path(leaf).c_str()), 0);
  }
  WalkTotals totals;
  walkSummed(*dos, "C:\\D2\\", totals);
  EXPECT_EQ(totals.directories, 21);
  EXPECT_EQ(totals.files, 21);
  EXPECT_EQ(totals.bytes, 7 + 20 * 3);
  FoundEntry entry;
  EXPECT_EQ(dos->findFirst("C:\\D2\\L13\\*.*", 0x16, entry), dosPathNotFound);
  EXPECT_EQ(namesOf(search(*dos, "C:\\D2\\L14\\*.*", 0x16)),
            (std::vector<std::string>{".", "..", "F.TXT"}));
  DirectorySummary summary;
  ASSERT_TRUE(dos->summariseDirectory("C:\\D2\\L12\\", selection, summary));
  EXPECT_EQ(summary.status, dosPathNotFound);
  ASSERT_TRUE(dos->summariseDirectory("C:\\D2\\L15\\", selection, summary));
  EXPECT_EQ(summary.status, 0);
  EXPECT_EQ(summary.sums.fileCount, 1);
}

// The walk finds the next subdirectory in turn where its read-ahead says it is, and only
// there if that entry still has its name: a directory read again with a new first entry
// (every place moved on by one) still leads each name to its own directory.
TEST_F(HostReadAheadTest, SubdirectoriesEnteredAfterTheirParentWasReadAgainAreTheirOwn) {
  FileSelection selection;
  selection.mask = 0x16;
  DirectorySummary d0;
  enterAndSettle(selection, d0);
  DirectorySummary summary;
  ASSERT_TRUE(dos->summariseDirectory("C:\\D1\\", selection, summary));
  tree.directory("d1/a0");
  tree.file("d1/a0/one.txt", 5);
  tree.file("d1/a0/two.txt", 5);
  EXPECT_EQ(search(*dos, "C:\\D1\\*.*", 0x16).count("A0"), 1u);
  for (const char* leaf : {"L10", "L11", "L12", "A0"}) {
    ASSERT_TRUE(dos->summariseDirectory((std::string("C:\\D1\\") + leaf + "\\").c_str(), selection,
                                        summary));
    EXPECT_EQ(summary.status, 0) << leaf;
    EXPECT_EQ(summary.sums.fileCount, std::string(leaf) == "A0" ? 2 : 1) << leaf;
    EXPECT_EQ(summary.sums.totalBytes, std::string(leaf) == "A0" ? 10 : 3) << leaf;
    NativeNames names;
    ASSERT_TRUE(dos->nativeNamesOf((std::string("C:\\D1\\") + leaf + "\\").c_str(), names));
    std::string own = leaf;
    for (char& c : own) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(names.name, own);
    EXPECT_EQ(names.hostPath, tree.path("d1/" + own));
  }
}

}  // namespace
}  // namespace kestan
