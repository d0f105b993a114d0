// exFAT volumes made in memory, read through the drive: what a search shows, how paths and
// names resolve, free space, dates, and what every kind of damage gives.
#include "platform/exfat/exfat_drive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "dates/local_offsets.h"
#include "exfat_test_image.h"
#include "platform/dos_errors.h"
#include "platform/image/image_source.h"
#include "platform/image/partition_table.h"
#include "platform/volumes/image_volumes.h"

namespace kestan::testing {
namespace {

using exfat::ExfatDrive;

std::vector<FoundEntry> searchAll(DriveBackend& drive, const std::string& directory,
                                  const std::string& pattern = "*.*",
                                  std::uint8_t mask = attrDirectory | attrHidden | attrSystem) {
  std::vector<FoundEntry> entries;
  FoundEntry entry;
  for (int status = drive.findFirst(directory.c_str(), pattern.c_str(), mask, entry);
       status == 0 && entries.size() < 100000; status = drive.findNext(entry)) {
    entries.push_back(entry);
  }
  return entries;
}

std::vector<std::string> namesOf(const std::vector<FoundEntry>& entries) {
  std::vector<std::string> names;
  for (const FoundEntry& entry : entries) names.emplace_back(entry.name);
  return names;
}

// Through the image pipeline, as the machines open an image file.
std::unique_ptr<DriveBackend> openBytes(std::vector<std::uint8_t>& bytes, std::string& error,
                                        int partition = 0) {
  return openImageBytes(bytes, partition, error);
}

bool twoHoursAheadFields(std::int64_t seconds, LocalFields& fields) {
  fields = civilFields(seconds + 2 * 3600);
  return true;
}

// The standard crafted volume: files and directories of every storage kind.
struct Standard {
  ExfatBuilder builder;
  int sub = 0;
  int wide = 0;
  int chained = 0;
  int deep = 0;
  int readme = 0;
  std::vector<std::uint8_t> bytes;

  Standard() {
    readme = builder.addFile(ExfatBuilder::root, u"readme.txt", 100);
    builder.addFile(ExfatBuilder::root, u"Long File Name.txt", 6);
    builder.addFile(ExfatBuilder::root, u"big.dat", 70000, 0x20, true);
    builder.addFile(ExfatBuilder::root, u"empty", 0);
    builder.addFile(ExfatBuilder::root, u"hidden.sys", 10, 0x20 | 0x02 | 0x04);
    builder.addFile(ExfatBuilder::root, u"RO.TXT", 10, 0x01);
    sub = builder.addDirectory(ExfatBuilder::root, u"Sub");
    deep = builder.addDirectory(sub, u"a directory with a long name");
    builder.addFile(deep, u"leaf.txt", 2);
    // A directory of three clusters chained in the FAT out of order, with sets across their
    // boundaries.
    chained = builder.addDirectory(ExfatBuilder::root, u"chained", 3, true);
    for (int i = 0; i < 12; ++i) {
      builder.addFile(chained, u"file number " + std::u16string(1, u'a' + i) + u".txt",
                      static_cast<std::uint64_t>(i) * 37, 0x20, i % 2 == 0);
    }
    wide = builder.addDirectory(ExfatBuilder::root, u"wide");
    for (int i = 0; i < 40; ++i) {
      std::u16string name = u"F";
      name += static_cast<char16_t>(u'0' + i / 10);
      name += static_cast<char16_t>(u'0' + i % 10);
      builder.addFile(wide, name + u".TXT", 1);
    }
    bytes = builder.build();
  }
};

TEST(ExfatDrive, SearchesShowDosNamesSizesAndAttributes) {
  Standard volume;
  std::string error;
  auto drive = openBytes(volume.bytes, error);
  ASSERT_NE(drive, nullptr) << error;
  std::vector<std::string> root;
  for (const FoundEntry& entry : searchAll(*drive, "\\")) {
    root.push_back(std::string(entry.name) + " " + std::to_string(entry.size) + " " +
                   std::to_string(entry.attributes));
  }
  // In the directory's order; long names as aliases, as host drives give them; a directory's
  // size is 0.
  EXPECT_EQ(root, (std::vector<std::string>{
                      "README.TXT 100 32", "LONGFI~1.TXT 6 32", "BIG.DAT 70000 32", "EMPTY 0 32",
                      "HIDDEN.SYS 10 38", "RO.TXT 10 1", "SUB 0 16", "CHAINED 0 16", "WIDE 0 16"}));
  EXPECT_EQ(namesOf(searchAll(*drive, "\\SUB\\")),
            (std::vector<std::string>{".", "..", "ADIREC~1"}));
  EXPECT_EQ(namesOf(searchAll(*drive, "\\SUB\\ADIREC~1\\")),
            (std::vector<std::string>{".", "..", "LEAF.TXT"}));
  // The chained directory's clusters in chain order, not volume order.
  const std::vector<FoundEntry> chained = searchAll(*drive, "\\CHAINED\\", "*.*", 0);
  ASSERT_EQ(chained.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(chained[i].size, i * 37) << i;
    const std::string number = std::to_string(i + 1);
    EXPECT_EQ(std::string(chained[i].name),
              std::string(i < 9 ? "FILENU~" : "FILEN~") + number + ".TXT");
  }
  EXPECT_EQ(searchAll(*drive, "\\WIDE\\", "F3?.TXT", 0).size(), 10u);
  // The mask keeps hidden and system files and directories out, as on every drive.
  EXPECT_EQ(namesOf(searchAll(*drive, "\\", "*.*", 0)),
            (std::vector<std::string>{"README.TXT", "LONGFI~1.TXT", "BIG.DAT", "EMPTY", "RO.TXT"}));
}

TEST(ExfatDrive, PathsResolveByDosNameOrStoredNameInAnyCase) {
  Standard volume;
  std::string error;
  auto drive = openBytes(volume.bytes, error);
  ASSERT_NE(drive, nullptr) << error;
  struct Case {
    const char* path;
    PathKind kind;
  };
  const Case cases[] = {
      {"\\", PathKind::Directory},
      {"\\SUB", PathKind::Directory},
      {"\\sub\\", PathKind::Directory},
      {"\\SUB\\ADIREC~1\\LEAF.TXT", PathKind::File},
      {"\\SUB\\A DIRECTORY WITH A LONG NAME", PathKind::Directory},
      {"\\LONG FILE NAME.TXT", PathKind::File},
      {"\\LONGFI~1.TXT", PathKind::File},
      {"\\NOPE", PathKind::Missing},
      {"\\README.TXT\\X", PathKind::Missing},
      {"\\SUB\\NOPE\\LEAF.TXT", PathKind::Missing},
  };
  for (const Case& c : cases) EXPECT_EQ(drive->fileStatus(c.path), c.kind) << c.path;
  EXPECT_EQ(namesOf(searchAll(*drive, "\\SUB\\A DIRECTORY WITH A LONG NAME\\", "*.*", 0)),
            std::vector<std::string>{"LEAF.TXT"});
  EXPECT_EQ(namesOf(searchAll(*drive, "\\", "LONG FILE NAME.TXT", 0)),
            std::vector<std::string>{"LONGFI~1.TXT"});
  FoundEntry entry;
  EXPECT_EQ(drive->findFirst("\\NOPE\\", "*.*", 0, entry), dosPathNotFound);

  // The native view's names are the stored ones.
  NativeNames names;
  ASSERT_TRUE(drive->nativeNamesOf("\\SUB\\ADIREC~1", names));
  EXPECT_EQ(names.name, "a directory with a long name");
  EXPECT_TRUE(names.hostPath.empty());
  ASSERT_TRUE(drive->nativeNamesOf("\\", names));
  EXPECT_EQ(names.name, "");
  EXPECT_FALSE(drive->nativeNamesOf("\\NOPE", names));
}

TEST(ExfatDrive, FreeSpaceComesFromTheBitmap) {
  Standard volume;
  std::string error;
  auto drive = openBytes(volume.bytes, error);
  ASSERT_NE(drive, nullptr) << error;
  DiskSpace space;
  ASSERT_EQ(drive->getDiskFree(space), 0);
  const ExfatBuilder& b = volume.builder;
  EXPECT_EQ(space.freeClusters, b.clusterCount() - b.usedClusters());
  EXPECT_EQ(space.totalClusters, b.clusterCount() - b.systemClusters());
  EXPECT_EQ(space.bytesPerSector, 512u);
  EXPECT_EQ(space.sectorsPerCluster, 1u);
  // A bit cleared by hand is a free cluster more.
  const std::uint64_t bitmap = b.clusterOffset(2);
  volume.bytes[bitmap + 10] &= 0x7F;
  auto again = openBytes(volume.bytes, error);
  ASSERT_EQ(again->getDiskFree(space), 0);
  EXPECT_EQ(space.freeClusters, b.clusterCount() - b.usedClusters() + 1);
}

TEST(ExfatDrive, TimesWithAnOffsetAreShownOnTheLocalClock) {
  ExfatBuilder builder;
  const int plain = builder.addFile(ExfatBuilder::root, u"plain", 1);
  const int utc = builder.addFile(ExfatBuilder::root, u"utc", 1);
  const int east = builder.addFile(ExfatBuilder::root, u"east", 1);
  const int west = builder.addFile(ExfatBuilder::root, u"west", 1);
  const std::uint16_t date = (40 << 9) | (6 << 5) | 1;  // 2020-06-01
  const std::uint16_t noon = 12 << 11;
  builder.setModified(plain, date, noon, 0, 0x00);           // no offset: as stored
  builder.setModified(utc, date, noon, 0, 0x80);             // UTC
  builder.setModified(east, date, noon, 0, 0x80 | 8);        // UTC+2:00
  builder.setModified(west, date, 1 << 11, 0, 0x80 | 0x7C);  // 01:00 at UTC-1:00
  const int dir = builder.addDirectory(ExfatBuilder::root, u"dir");
  const int sub = builder.addDirectory(dir, u"sub");
  builder.setModified(dir, date, noon, 0, 0x80);            // UTC
  builder.setModified(sub, date, 8 << 11, 0, 0x80 | 0x7C);  // 08:00 at UTC-1:00
  std::vector<std::uint8_t> bytes = builder.build();
  // The clock given to the pipeline is the one the drive shows the times on.
  std::string error;
  auto drive = openImageBytes(bytes, 0, error, twoHoursAheadFields);
  ASSERT_NE(drive, nullptr) << error;
  std::vector<std::string> shown;
  for (const FoundEntry& entry : searchAll(*drive, "\\")) {
    shown.push_back(std::string(entry.name) + " " + std::to_string(entry.date) + " " +
                    std::to_string(entry.time >> 11) + ":" +
                    std::to_string((entry.time >> 5) & 63) + ":" +
                    std::to_string((entry.time & 31) * 2));
  }
  const std::string day = std::to_string(date);
  EXPECT_EQ(shown, (std::vector<std::string>{"PLAIN " + day + " 12:0:0", "UTC " + day + " 14:0:0",
                                             "EAST " + day + " 12:0:0", "WEST " + day + " 4:0:0",
                                             "DIR " + day + " 14:0:0"}));
  // "." and ".." show the times of the directory and its parent as their parents' searches
  // show them; the root has none of its own.
  const auto timeOf = [](const FoundEntry& entry) {
    return std::to_string(entry.date) + " " + std::to_string(entry.time);
  };
  const std::vector<FoundEntry> inDir = searchAll(*drive, "\\DIR");
  const std::vector<FoundEntry> inSub = searchAll(*drive, "\\DIR\\SUB");
  ASSERT_EQ(inDir.size(), 3u);
  ASSERT_EQ(inSub.size(), 2u);
  EXPECT_EQ(timeOf(inSub[0]), timeOf(inDir[2]));                        // SUB
  EXPECT_EQ(timeOf(inSub[1]), timeOf(searchAll(*drive, "\\").back()));  // DIR
  EXPECT_EQ(inDir[1].date, earliestDosDateTime().date);
  EXPECT_EQ(inDir[1].time, earliestDosDateTime().time);
  EXPECT_EQ(timeOf(inDir[2]), std::to_string(date) + " " + std::to_string(11 << 11));
}

TEST(ExfatDrive, SummariesDateFilesOnTheLocalClockAsSearchesDo) {
  // Stored dates whose local dates come in another order: a file stored a day later than
  // another that is earlier on the local clock, one far older, one three days before the
  // latest exactly, one without an offset.
  ExfatBuilder builder;
  const auto at = [](int year, int month, int day) {
    return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
  };
  const struct {
    const char16_t* name;
    std::uint16_t date;
    int hour;
    std::uint8_t offset;
  } files[] = {
      {u"ahead", at(2020, 3, 2), 0, 0x80 | 63},           // 00:00 at UTC+15:45
      {u"old", at(2019, 5, 5), 12, 0x80},                 // UTC
      {u"three days", at(2020, 2, 26), 23, 0x80 | 0x58},  // 23:00 at UTC-10:00
      {u"behind", at(2020, 3, 1), 22, 0x80 | 0x58},       // 22:00 at UTC-10:00
      {u"as stored", at(2020, 2, 29), 23, 0x00},          // no offset
      {u"new year", at(2021, 1, 1), 3, 0x80 | 63},        // 03:00 at UTC+15:45
      {u"last year", at(2020, 12, 31), 23, 0x80 | 0x58},  // 23:00 at UTC-10:00
  };
  for (const auto& file : files) {
    const int item = builder.addFile(ExfatBuilder::root, file.name, 1);
    builder.setModified(item, file.date, static_cast<std::uint16_t>(file.hour << 11), 0,
                        file.offset);
  }
  std::vector<std::uint8_t> bytes = builder.build();
  std::string error;
  auto drive = openImageBytes(bytes, 0, error, twoHoursAheadFields);
  ASSERT_NE(drive, nullptr) << error;
  const std::vector<FoundEntry> found = searchAll(*drive, "\\");
  // Criteria of none, since and before the days the local clock moves files across.
  const std::pair<std::uint16_t, std::uint16_t> bounds[] = {
      {0, 0xFFFF},
      {at(2020, 3, 2), 0xFFFF},
      {0, at(2020, 3, 1)},
      {at(2020, 12, 31), at(2021, 1, 1)},
  };
  for (const auto& [since, before] : bounds) {
    FileSelection selection;
    selection.criteria.sinceDate = since;
    selection.criteria.beforeDate = before;
    std::int64_t count = 0;
    std::uint16_t latest = 0;
    for (const FoundEntry& entry : found) {
      if (entry.date < since || entry.date > before) continue;
      ++count;
      latest = std::max(latest, entry.date);
    }
    // A drive of its own, which has put no file's time on the local clock for a search.
    auto summing = openImageBytes(bytes, 0, error, twoHoursAheadFields);
    ASSERT_NE(summing, nullptr) << error;
    DirectorySummary summary;
    ASSERT_TRUE(summing->summariseDirectory("\\", selection, summary));
    EXPECT_EQ(summary.sums.fileCount, count) << since << " " << before;
    EXPECT_EQ(summary.sums.latestDate, latest) << since << " " << before;
  }
  // The searches' own dates: the latest is that of the file stored the day before another.
  std::uint16_t latest = 0;
  for (const FoundEntry& entry : found) latest = std::max(latest, entry.date);
  EXPECT_EQ(latest, at(2021, 1, 1));
}

// ---- Damage -----------------------------------------------------------------------------------

// A change to the standard volume, and what it must give: a refusal at opening, or a directory
// that cannot be read (with its reason) while the others still can.
struct Damage {
  const char* name;
  std::function<void(Standard&)> change;
  const char* refusal;    // part of the reason opening gives, or nullptr
  const char* directory;  // the directory refused, when opening succeeds
  const char* reason;     // part of its reason
};

void put32(std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Changes a byte of both boot regions and gives both their checksums again, so that the field
// itself is what is refused.
std::function<void(Standard&)> bootField(std::size_t at, std::uint8_t value) {
  return [=](Standard& v) {
    for (std::uint64_t region : {0u, 12u * 512u}) {
      v.bytes[region + at] = value;
      ExfatBuilder::fixBootChecksum(v.bytes, region);
    }
  };
}

// Changes a byte of an item's entry set (k-th entry, byte at) and mends the set's checksum.
std::function<void(Standard&)> setField(int Standard::*item, std::size_t entry, std::size_t at,
                                        std::uint8_t value, bool mend = true) {
  return [=](Standard& v) {
    const std::uint64_t set = v.builder.entrySetOffset(v.*item);
    v.bytes[set + entry * 32 + at] = value;
    if (mend) ExfatBuilder::fixSetChecksum(v.bytes, set);
  };
}

TEST(ExfatDrive, DamageIsRefusedWithItsReason) {
  const Damage cases[] = {
      {"main boot region checksum, backup sound", [](Standard& v) { v.bytes[600] ^= 1; }, nullptr,
       nullptr, nullptr},
      {"both boot region checksums",
       [](Standard& v) {
         v.bytes[600] ^= 1;
         v.bytes[12 * 512 + 600] ^= 1;
       },
       "checksum", nullptr, nullptr},
      {"sector size", bootField(108, 13), "sector size", nullptr, nullptr},
      {"clusters over 32 MiB", bootField(109, 17), "32 MiB", nullptr, nullptr},
      {"three FATs", bootField(110, 3), "3 FATs", nullptr, nullptr},
      {"cluster count beyond the volume", bootField(92, 0xFA), "more clusters", nullptr, nullptr},
      {"root cluster out of range", bootField(99, 0x10), "root directory cluster", nullptr,
       nullptr},
      {"FAT too short", bootField(84, 1), "FAT too small", nullptr, nullptr},
      {"a FAT parameter block", bootField(11, 2), "parameter block", nullptr, nullptr},
      {"root chain loops",
       [](Standard& v) {
         put32(v.bytes, v.builder.fatEntryOffset(v.builder.rootCluster()), v.builder.rootCluster());
       },
       "loops", nullptr, nullptr},
      {"root chain leads to a free cluster",
       [](Standard& v) { put32(v.bytes, v.builder.fatEntryOffset(v.builder.rootCluster()), 1000); },
       "free cluster", nullptr, nullptr},
      {"up-case table checksum",
       [](Standard& v) {
         v.bytes[v.builder.clusterOffset(2 + v.builder.bitmapClusters()) + 10] ^= 1;
       },
       "up-case", nullptr, nullptr},
      {"no bitmap entry",
       [](Standard& v) { v.bytes[v.builder.clusterOffset(v.builder.rootCluster())] = 0x01; },
       "allocation bitmap", nullptr, nullptr},
      {"image cut inside the FAT", [](Standard& v) { v.bytes.resize(30 * 512); }, "cluster heap",
       nullptr, nullptr},

      {"set checksum", setField(&Standard::readme, 2, 5, 'X', false), nullptr, "\\",
       "at entry 2 (checksum does not match)"},
      {"a set checksum before other damage",
       [](Standard& v) {
         setField(&Standard::readme, 2, 5, 'X', false)(v);
         setField(&Standard::sub, 0, 1, 1)(v);
       },
       nullptr, "\\", "at entry 2 (checksum does not match)"},
      {"secondary count 1", setField(&Standard::readme, 0, 1, 1), nullptr, "\\", "secondary count"},
      {"no stream extension", setField(&Standard::readme, 1, 0, 0xC1), nullptr, "\\",
       "no stream extension"},
      {"name hash", setField(&Standard::readme, 1, 4, 0x00), nullptr, "\\", "name hash"},
      {"name entry missing", setField(&Standard::readme, 2, 0, 0xE0), nullptr, "\\",
       "name entry missing"},
      {"a slash in a name", setField(&Standard::readme, 2, 2 + 2 * 3, '/'), nullptr, "\\",
       "may not hold"},
      {"name length 0", setField(&Standard::readme, 1, 3, 0), nullptr, "\\", "name length"},
      {"valid data beyond the data length", setField(&Standard::readme, 1, 15, 0x01), nullptr, "\\",
       "valid data length"},
      {"file clusters out of range", setField(&Standard::readme, 1, 23, 0x70), nullptr, "\\",
       "first cluster out of range"},
      {"a stray name entry",
       [](Standard& v) {
         const std::uint64_t set = v.builder.entrySetOffset(v.readme);
         v.bytes[set] = 0x05;  // the file entry deleted, its name entry not
         v.bytes[set + 32] = 0x40;
       },
       nullptr, "\\", "without its file entry"},
      {"an unknown critical entry",
       [](Standard& v) { v.bytes[v.builder.entrySetOffset(v.readme)] = 0x86; }, nullptr, "\\",
       "unknown critical"},
      {"set past the directory's end", setField(&Standard::deep, 0, 1, 18), nullptr, "\\SUB\\",
       "past the end"},
      {"directory cluster out of range", setField(&Standard::sub, 1, 23, 0x70), nullptr, "\\",
       "first cluster out of range"},
      {"directory of length 0",
       [](Standard& v) {
         const std::uint64_t set = v.builder.entrySetOffset(v.sub);
         for (int i = 0; i < 8; ++i) v.bytes[set + 32 + 8 + i] = v.bytes[set + 32 + 24 + i] = 0;
         ExfatBuilder::fixSetChecksum(v.bytes, set);
       },
       nullptr, "\\", "impossible length"},
      {"directory chain loops",
       [](Standard& v) {
         const std::uint32_t first = v.builder.firstCluster(v.chained);
         put32(v.bytes, v.builder.fatEntryOffset(first), first);
       },
       nullptr, "\\CHAINED\\", "loops back"},
      {"directory chain ends early",
       [](Standard& v) {
         put32(v.bytes, v.builder.fatEntryOffset(v.builder.firstCluster(v.chained)), 0xFFFFFFFF);
       },
       nullptr, "\\CHAINED\\", "ends early"},
      {"directory chain leads to a bad cluster",
       [](Standard& v) {
         put32(v.bytes, v.builder.fatEntryOffset(v.builder.firstCluster(v.chained)), 0xFFFFFFF7);
       },
       nullptr, "\\CHAINED\\", "bad cluster"},
      {"directory whose clusters are the root's",
       [](Standard& v) {
         const std::uint64_t set = v.builder.entrySetOffset(v.sub);
         put32(v.bytes, set + 32 + 20, v.builder.rootCluster());
         ExfatBuilder::fixSetChecksum(v.bytes, set);
       },
       nullptr, "\\SUB\\", "a loop"},
      {"directory cross-linked with another",
       [](Standard& v) {
         const std::uint64_t set = v.builder.entrySetOffset(v.wide);
         put32(v.bytes, set + 32 + 20, v.builder.firstCluster(v.sub));
         ExfatBuilder::fixSetChecksum(v.bytes, set);
       },
       nullptr, "\\WIDE\\", "cross-link"},
      {"image cut inside a directory",
       [](Standard& v) { v.bytes.resize(v.builder.clusterOffset(v.builder.firstCluster(v.wide))); },
       nullptr, "\\WIDE\\", "image ends"},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    Standard volume;
    c.change(volume);
    std::string error;
    auto drive = openBytes(volume.bytes, error);
    if (c.refusal != nullptr) {
      EXPECT_EQ(drive, nullptr);
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      continue;
    }
    ASSERT_NE(drive, nullptr) << error;
    if (c.directory == nullptr) {
      EXPECT_EQ(searchAll(*drive, "\\").size(), 9u);
      continue;
    }
    // The cross-linked directory is refused once the other one has been entered.
    searchAll(*drive, "\\SUB\\");
    FoundEntry entry;
    EXPECT_EQ(drive->findFirst(c.directory, "*.*", attrDirectory, entry), dosAccessDenied);
    ASSERT_NE(drive->failureReason(), nullptr);
    EXPECT_NE(std::string(drive->failureReason()).find(c.reason), std::string::npos)
        << drive->failureReason();
    if (std::string(c.directory) != "\\") {
      EXPECT_EQ(searchAll(*drive, "\\").size(), 9u) << "the root reads on";
    }
  }
}

// Directories whose clusters lie 1,024 apart, and so crowd onto the same places of the table of
// directories entered: each is still entered once, and a second path to one's clusters is still
// refused as a cross-link.
TEST(ExfatDrive, DirectoriesStoredFarApartAreToldApart) {
  ExfatBuilder builder(1, 48 * 1024);
  std::vector<int> directories;
  for (int i = 0; i < 40; ++i) {
    directories.push_back(builder.addDirectory(
        ExfatBuilder::root,
        u"D" + std::u16string(1, u'A' + i / 10) + std::u16string(1, u'0' + i % 10)));
    builder.addFile(directories.back(), u"f.txt", static_cast<std::uint64_t>(i) + 1);
    builder.addFile(ExfatBuilder::root,
                    u"gap" + std::u16string(1, u'A' + i / 10) + std::u16string(1, u'0' + i % 10),
                    1023 * 512 - 512);
  }
  std::vector<std::uint8_t> bytes = builder.build();
  // The last directory's entry pointed at the clusters of the sixth.
  const std::uint64_t set = builder.entrySetOffset(directories.back());
  put32(bytes, set + 32 + 20, builder.firstCluster(directories[5]));
  ExfatBuilder::fixSetChecksum(bytes, set);
  std::string error;
  auto drive = openBytes(bytes, error);
  ASSERT_NE(drive, nullptr) << error;
  FoundEntry entry;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i + 1 < 40; ++i) {
      const std::string name = "\\D" + std::string(1, static_cast<char>('A' + i / 10)) +
                               std::string(1, static_cast<char>('0' + i % 10)) + "\\";
      const std::vector<FoundEntry> found = searchAll(*drive, name);
      ASSERT_EQ(found.size(), 3u) << name;
      EXPECT_EQ(found[2].size, i + 1) << name;
    }
    EXPECT_EQ(drive->findFirst("\\DD9\\", "*.*", attrDirectory, entry), dosAccessDenied);
    ASSERT_NE(drive->failureReason(), nullptr);
    EXPECT_NE(std::string(drive->failureReason()).find("cross-link"), std::string::npos);
  }
}

void put64(std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The volume at sector 2048 of a disk whose MBR lists partition 1 of a FAT type holding no
// volume and partition 2 of type 0x07 holding the exFAT volume, sectors long.
std::vector<std::uint8_t> mbrDisk(const std::vector<std::uint8_t>& volume, std::uint32_t sectors) {
  std::vector<std::uint8_t> disk(2048 * 512 + volume.size());
  std::copy(volume.begin(), volume.end(), disk.begin() + 2048 * 512);
  const auto entry = [&](int number, std::uint8_t type, std::uint32_t start, std::uint32_t count) {
    const std::size_t at = 446 + 16 * (number - 1);
    disk[at + 4] = type;
    put32(disk, at + 8, start);
    put32(disk, at + 12, count);
  };
  entry(1, 0x0C, 64, 1024);
  entry(2, 0x07, 2048, sectors);
  disk[510] = 0x55;
  disk[511] = 0xAA;
  return disk;
}

// The volume at sector 2048 of a disk with a GPT (primary and backup) whose first partition is
// of the basic data type.
std::vector<std::uint8_t> gptDisk(const std::vector<std::uint8_t>& volume) {
  const std::uint64_t volumeSectors = volume.size() / 512;
  const std::uint64_t lastLba = 2048 + volumeSectors + 33;
  std::vector<std::uint8_t> disk((lastLba + 1) * 512);
  std::copy(volume.begin(), volume.end(), disk.begin() + 2048 * 512);
  disk[446 + 4] = 0xEE;
  put32(disk, 446 + 8, 1);
  put32(disk, 446 + 12, static_cast<std::uint32_t>(lastLba));
  disk[510] = 0x55;
  disk[511] = 0xAA;
  static constexpr std::uint8_t basicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                                 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  std::vector<std::uint8_t> array(128 * 128);
  std::copy(std::begin(basicData), std::end(basicData), array.begin());
  array[16] = 1;  // the partition's own GUID
  put64(array, 32, 2048);
  put64(array, 40, 2048 + volumeSectors - 1);
  const std::uint32_t arrayCrc = image::crc32(array.data(), array.size());
  const auto writeGpt = [&](std::uint64_t headerLba, std::uint64_t otherLba,
                            std::uint64_t arrayLba) {
    std::copy(array.begin(), array.end(), disk.begin() + arrayLba * 512);
    const std::uint64_t at = headerLba * 512;
    std::memcpy(disk.data() + at, "EFI PART", 8);
    put32(disk, at + 8, 0x00010000);
    put32(disk, at + 12, 92);
    put64(disk, at + 24, headerLba);
    put64(disk, at + 32, otherLba);
    put64(disk, at + 40, 34);
    put64(disk, at + 48, lastLba - 33);
    put64(disk, at + 72, arrayLba);
    put32(disk, at + 80, 128);
    put32(disk, at + 84, 128);
    put32(disk, at + 88, arrayCrc);
    put32(disk, at + 16, image::crc32(disk.data() + at, 92));
  };
  writeGpt(1, lastLba, 2);
  writeGpt(lastLba, 1, lastLba - 32);
  return disk;
}

TEST(ExfatDrive, PartitionsOfExfatTypesAreFoundThroughThePipeline) {
  Standard volume;
  const auto sectors = static_cast<std::uint32_t>(volume.bytes.size() / 512);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> disk;
    int partition;
    const char* refusal;  // nullptr: the volume is read
  };
  const Case cases[] = {
      {"MBR, first claimed partition that is a volume", mbrDisk(volume.bytes, sectors), 0, nullptr},
      {"MBR, partition 2", mbrDisk(volume.bytes, sectors), 2, nullptr},
      {"MBR, the FAT partition without a volume", mbrDisk(volume.bytes, sectors), 1,
       "partition 1: "},
      {"MBR, an empty slot", mbrDisk(volume.bytes, sectors), 3, "partition 3 is empty"},
      // The partition ends before the volume's cluster heap: exFAT's own reason is given.
      {"MBR, partition cut short", mbrDisk(volume.bytes, 40), 2, "partition 2: the image ends"},
      {"GPT, basic data partition", gptDisk(volume.bytes), 0, nullptr},
      {"GPT, partition 1", gptDisk(volume.bytes), 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> disk = c.disk;
    std::string error;
    auto drive = openBytes(disk, error, c.partition);
    if (c.refusal != nullptr) {
      EXPECT_EQ(drive, nullptr);
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      continue;
    }
    ASSERT_NE(drive, nullptr) << error;
    EXPECT_NE(dynamic_cast<ExfatDrive*>(drive.get()), nullptr);
    EXPECT_EQ(searchAll(*drive, "\\").size(), 9u);
  }
}

}  // namespace
}  // namespace kestan::testing
