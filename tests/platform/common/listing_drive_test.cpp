#include "platform/common/listing_drive.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/dos_errors.h"
#include "platform/short_names.h"

namespace kestan {
namespace {

// A machine whose directories live in memory, keyed by their path of machine names ("" for
// the root, "a/b" below it), with faults to inject: directories that cannot be read, entries
// whose status cannot be had, directories that may not be entered.
class TreeMachine : public ListingDrive {
 public:
  struct Item {
    ListedName name;
    EntryStatus status;
  };

  TreeMachine() : ListingDrive(std::make_unique<Place>("")) {}

  void add(const std::string& directory, const std::string& name, std::uint8_t attributes,
           std::int64_t size = 0, std::uint16_t date = 0, const std::string& shortName = "") {
    Item item{{name, shortName}, {attributes, size, {date, 0}}};
    tree[directory].push_back(item);
    if ((attributes & attrDirectory) != 0) tree[join(directory, name)];
  }

  std::map<std::string, std::vector<Item>> tree;
  std::set<std::string> unreadable;  // directories
  std::set<std::string> noStatus;    // entries, by path
  std::set<std::string> refused;     // directories, by path
  DosDateTime rootTime{0x0101, 0};
  int rootTimeAsked = 0;
  int entered = 0;
  std::size_t partSize = 0;  // entries per part of a listing read part by part; 0: all at once

  using ListingDrive::dosPathThrough;

 private:
  struct Place : Directory {
    explicit Place(std::string path) : path(std::move(path)) {}
    std::string path;
    std::size_t listedUpTo = 0;  // of a listing read part by part
  };

  static std::string join(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
  }
  const Item* itemOf(const Directory& directory, const Entry& entry) const {
    auto found = tree.find(static_cast<const Place&>(directory).path);
    if (found == tree.end() || entry.slot >= found->second.size()) return nullptr;
    return &found->second[entry.slot];
  }

  bool listDirectory(Directory& directory, NameTable& names) override {
    const std::string& path = static_cast<Place&>(directory).path;
    for (const Item& item : tree[path]) names.add(item.name.name, item.name.shortName);
    return unreadable.count(path) == 0;
  }
  bool listPart(Directory& directory, NameTable& names, bool first, bool& more) override {
    if (partSize == 0) return ListingDrive::listPart(directory, names, first, more);
    auto& place = static_cast<Place&>(directory);
    if (first) place.listedUpTo = 0;
    const std::vector<Item>& items = tree[place.path];
    const std::size_t end = std::min(items.size(), place.listedUpTo + partSize);
    for (; place.listedUpTo < end; ++place.listedUpTo) {
      names.add(items[place.listedUpTo].name.name, items[place.listedUpTo].name.shortName);
    }
    more = place.listedUpTo < items.size();
    return unreadable.count(place.path) == 0;
  }
  bool statEntry(Directory& directory, const Entry& entry, EntryStatus& status) override {
    const Item* item = itemOf(directory, entry);
    const std::string path = join(static_cast<Place&>(directory).path, entry.name);
    if (item == nullptr || noStatus.count(path) != 0) return false;
    status = item->status;
    return true;
  }
  std::unique_ptr<Directory> enterDirectory(Directory& parent, const Entry& entry,
                                            DosDateTime& modified) override {
    const Item* item = itemOf(parent, entry);
    const std::string path = join(static_cast<Place&>(parent).path, entry.name);
    if (item == nullptr || (item->status.attributes & attrDirectory) == 0 ||
        refused.count(path) != 0) {
      return nullptr;
    }
    ++entered;
    modified = item->status.modified;
    return std::make_unique<Place>(path);
  }
  DosDateTime rootModified() override {
    ++rootTimeAsked;
    return rootTime;
  }
  std::string hostPathOf(const std::string& machinePath) override { return "/host/" + machinePath; }
  int getDiskFree(DiskSpace&) override { return dosInvalidDrive; }
};

struct Found {
  std::string name;
  std::uint8_t attributes;
  std::int64_t size;
  std::uint16_t date;
  bool operator==(const Found&) const = default;
};

void PrintTo(const Found& found, std::ostream* out) {
  *out << found.name << " 0x" << std::hex << int{found.attributes} << std::dec << " " << found.size
       << " date " << found.date;
}

std::vector<Found> search(ListingDrive& drive, const char* directory, const char* pattern,
                          std::uint8_t mask) {
  std::vector<Found> found;
  FoundEntry entry;
  for (int result = drive.findFirst(directory, pattern, mask, entry); result == 0;
       result = drive.findNext(entry)) {
    found.push_back({entry.name, entry.attributes, entry.size, entry.date});
  }
  return found;
}

std::vector<std::string> namesOf(const std::vector<Found>& found) {
  std::vector<std::string> names;
  for (const Found& each : found) names.push_back(each.name);
  return names;
}

class ListingDriveTest : public ::testing::Test {
 protected:
  ListingDriveTest() {
    drive.add("", "readme.txt", attrArchive, 100, 11);
    drive.add("", "Long Name.Text", attrArchive, 5, 12);
    drive.add("", "hidden.dat", attrArchive | attrHidden, 40);
    drive.add("", "system.sys", attrSystem, 0);
    drive.add("", "My Documents", attrDirectory, 0, 20);
    drive.add("My Documents", "report 2024.docx", attrArchive, 2024);
    drive.add("", "sub", attrDirectory, 0, 30);
    drive.add("sub", "deep", attrDirectory, 0, 31);
    drive.add("sub/deep", "file.bin", attrArchive, 4096, 32);
  }
  TreeMachine drive;
};

TEST(DosNamesOf, VolumeShortNamesWinAndAliasesAvoidThem) {
  struct Case {
    const char* what;
    std::vector<ListedName> entries;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"names without short names get the host drive's aliases",
       {{"Long Name.Text", ""}, {"readme.txt", ""}, {"My Documents", ""}},
       {"LONGNA~1.TEX", "README.TXT", "MYDOCU~1"}},
      {"the volume's short name is shown, upper-cased",
       {{"Program Files", "progra~1"}, {"Program Files (x86)", "PROGRA~2"}},
       {"PROGRA~1", "PROGRA~2"}},
      {"an alias never takes a short name the volume gave another entry",
       {{"Long Name.Text", "LONGNA~1.TEX"}, {"Long Name.Textual", ""}},
       {"LONGNA~1.TEX", "LONGNA~2.TEX"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dosNamesOf(c.entries), c.expected) << c.what;
  }
}

TEST(DosNamesOf, WithoutShortNamesTheAliasesAreTheHostDrivesOwn) {
  std::vector<std::string> names = {
      "alpha beta.txt", "Alpha Beta.txt",          "a.b.c.d", ".profile", "x+y", "ok.txt",
      "OK.TXT",         "very long extension.jpeg"};
  std::vector<ListedName> entries;
  for (const std::string& name : names) entries.push_back({name, ""});
  EXPECT_EQ(dosNamesOf(entries), assignShortNames(names));
}

TEST_F(ListingDriveTest, TheMaskAddsHiddenSystemAndDirectoryEntriesInNameOrder) {
  struct Case {
    std::uint8_t mask;
    std::vector<std::string> names;
  };
  // Sorted by machine name: "Long Name.Text" and "My Documents" before the lower-case names.
  const Case cases[] = {
      {0x00, {"LONGNA~1.TEX", "README.TXT"}},
      {0x02, {"LONGNA~1.TEX", "HIDDEN.DAT", "README.TXT"}},
      {0x04, {"LONGNA~1.TEX", "README.TXT", "SYSTEM.SYS"}},
      {0x10, {"LONGNA~1.TEX", "MYDOCU~1", "README.TXT", "SUB"}},
      {0x16, {"LONGNA~1.TEX", "MYDOCU~1", "HIDDEN.DAT", "README.TXT", "SUB", "SYSTEM.SYS"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(namesOf(search(drive, "\\", "*.*", c.mask)), c.names) << int{c.mask};
  }
  EXPECT_EQ(search(drive, "\\", "README.TXT", 0),
            (std::vector<Found>{{"README.TXT", attrArchive, 100, 11}}));
}

TEST_F(ListingDriveTest, ComponentsByDosNameOrByMachineNameInAnyCase) {
  for (const char* directory : {"\\MYDOCU~1\\", "\\MY DOCUMENTS\\"}) {
    EXPECT_EQ(namesOf(search(drive, directory, "*.*", 0)), std::vector<std::string>{"REPORT~1.DOC"})
        << directory;
  }
  // A pattern without wildcards reaches an entry by its machine name too.
  EXPECT_EQ(namesOf(search(drive, "\\", "long name.text", 0)),
            std::vector<std::string>{"LONGNA~1.TEX"});
  EXPECT_EQ(drive.fileStatus("\\MY DOCUMENTS\\REPORT 2024.DOCX"), PathKind::File);
  EXPECT_EQ(drive.fileStatus("\\SUB\\DEEP"), PathKind::Directory);
  EXPECT_EQ(drive.fileStatus("\\"), PathKind::Directory);
  EXPECT_EQ(drive.fileStatus("\\SUB\\NONE"), PathKind::Missing);
  EXPECT_EQ(drive.fileStatus("\\NONE\\DEEP"), PathKind::Missing);
  FoundEntry entry;
  EXPECT_EQ(drive.findFirst("\\NONE\\", "*.*", 0, entry), dosPathNotFound);
  EXPECT_EQ(drive.findFirst("\\README.TXT\\", "*.*", 0, entry), dosPathNotFound);
  EXPECT_EQ(drive.findFirst("\\", "*.XYZ", 0, entry), dosNoMoreFiles);
}

TEST_F(ListingDriveTest, DotEntriesCarryTheTimesOfTheDirectoryAndItsParent) {
  EXPECT_EQ(search(drive, "\\SUB\\DEEP\\", "*.*", attrDirectory),
            (std::vector<Found>{{".", attrDirectory, 0, 31},
                                {"..", attrDirectory, 0, 30},
                                {"FILE.BIN", attrArchive, 4096, 32}}));
  EXPECT_EQ(drive.rootTimeAsked, 0);
  // The root's own time is asked for once, when a ".." first shows it.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(search(drive, "\\SUB\\", "..", attrDirectory),
              (std::vector<Found>{{"..", attrDirectory, 0, 0x0101}}));
  }
  EXPECT_EQ(drive.rootTimeAsked, 1);
  // No dot entries in the root, nor without the directory bit.
  EXPECT_EQ(namesOf(search(drive, "\\", ".*", attrDirectory)), std::vector<std::string>{});
  EXPECT_EQ(namesOf(search(drive, "\\SUB\\", "*.*", 0)), std::vector<std::string>{});
}

TEST_F(ListingDriveTest, SharedLevelsStayOpenAndEachSearchReadsItsDirectoryOnce) {
  search(drive, "\\SUB\\DEEP\\", "*.*", 0x16);
  EXPECT_EQ(drive.openLevels(), 3u);
  EXPECT_EQ(drive.directoryReads(), 3u);  // the root and SUB on the way, DEEP searched
  EXPECT_EQ(drive.entered, 2);
  // A search of a directory on the current path enters nothing again and reads only itself.
  search(drive, "\\SUB\\", "*.*", 0x16);
  EXPECT_EQ(drive.directoryReads(), 4u);
  EXPECT_EQ(drive.entered, 2);
  EXPECT_EQ(drive.openLevels(), 2u);
  // Leaving the path drops its levels.
  search(drive, "\\MYDOCU~1\\", "*.*", 0x16);
  EXPECT_EQ(drive.openLevels(), 2u);
  EXPECT_EQ(drive.entered, 3);
  EXPECT_EQ(drive.directoryReads(), 5u);
}

TEST_F(ListingDriveTest, FaultsOfTheMachineShowAsDosAnswers) {
  // An entry whose status cannot be had is left out, and is missing for fileStatus.
  drive.noStatus = {"readme.txt"};
  EXPECT_EQ(namesOf(search(drive, "\\", "*.TXT", 0)), std::vector<std::string>{});
  EXPECT_EQ(drive.fileStatus("\\README.TXT"), PathKind::Missing);
  // A directory that may not be entered is listed but its path is not found.
  drive.refused = {"sub"};
  EXPECT_EQ(namesOf(search(drive, "\\", "SUB", attrDirectory)), std::vector<std::string>{"SUB"});
  FoundEntry entry;
  EXPECT_EQ(drive.findFirst("\\SUB\\", "*.*", 0, entry), dosPathNotFound);
  EXPECT_EQ(drive.fileStatus("\\SUB\\DEEP"), PathKind::Missing);
  // A directory that cannot be read finds nothing, dot entries and all, and says it could not
  // be read.
  drive.unreadable = {"My Documents"};
  EXPECT_EQ(drive.findFirst("\\MYDOCU~1\\", "*.*", attrDirectory, entry), dosAccessDenied);
  EXPECT_EQ(drive.fileStatus("\\MYDOCU~1\\REPORT~1.DOC"), PathKind::Missing);
}

TEST_F(ListingDriveTest, APinnedWayLeadsThroughADirectoryThatCannotBeRead) {
  drive.unreadable = {"sub"};
  EXPECT_EQ(drive.dosPathThrough({"sub", "deep"}), "\\SUB\\DEEP");
  EXPECT_EQ(drive.openLevels(), 3u);
  // Searched, the directory on the way still cannot be read; the way on is still found.
  FoundEntry entry;
  EXPECT_EQ(drive.findFirst("\\SUB\\", "*.*", attrDirectory, entry), dosAccessDenied);
  EXPECT_EQ(namesOf(search(drive, "\\SUB\\DEEP\\", "*.*", 0)),
            std::vector<std::string>{"FILE.BIN"});
  EXPECT_EQ(drive.dosPathThrough({}), "\\");
  EXPECT_EQ(drive.dosPathThrough({"My Documents"}), "\\MYDOCU~1");
  EXPECT_EQ(drive.dosPathThrough({"readme.txt"}), std::nullopt);
  EXPECT_EQ(drive.dosPathThrough({"SUB"}), std::nullopt);  // machine names are exact
}

TEST_F(ListingDriveTest, SearchesEndAndANewOneAbandonsTheOld) {
  FoundEntry first;
  ASSERT_EQ(drive.findFirst("\\", "*.*", 0, first), 0);
  FoundEntry second;
  ASSERT_EQ(drive.findFirst("\\SUB\\DEEP\\", "*.*", 0, second), 0);
  EXPECT_EQ(drive.findNext(first), dosNoMoreFiles);
  EXPECT_EQ(drive.findNext(second), dosNoMoreFiles);
  EXPECT_EQ(drive.findNext(second), dosNoMoreFiles);
}

// A directory whose subdirectories' aliases depend on its files' names: a twin, the order of
// the names of one alias base, a kept form that holds a "~", and a base whose aliases meet
// another's once the numbers reach two digits.
void addNamesThatDecideAliases(TreeMachine& machine) {
  machine.add("", "README.TXT", attrDirectory);  // a twin of the file below
  machine.add("", "readme.txt", attrArchive, 1);
  machine.add("", "Long Name A", attrArchive, 2);
  machine.add("", "Long Name B", attrDirectory);  // between the two files of its base
  machine.add("", "Long Name C.exe", attrArchive, 3);
  machine.add("", "Long Name C", attrArchive, 4);
  machine.add("", "MYDOCU~1", attrArchive, 5);  // taken before any alias is given
  machine.add("", "My Documents", attrDirectory);
  // The short name a volume keeps for a file is taken too.
  machine.add("", "Program Files", attrArchive, 8, 0, "PROGRA~1");
  machine.add("", "Program Stuff", attrDirectory);
  // ABCDEF~1 to ~9, then ABCDE~10, which the base ABCDE of the directory "abc de" reaches
  // after its nine other names.
  for (char digit = '0'; digit <= '9'; ++digit) {
    machine.add("", std::string("ABCDEF ") + digit, attrArchive, 6);
  }
  for (const char* name : {"A BCDE", "AB CDE", "ABC DE", "ABCD E", "A B CDE", "A BC DE", "AB C DE",
                           "A B C DE", "A B C D E"}) {
    machine.add("", name, attrArchive, 7);
  }
  machine.add("", "abc de", attrDirectory);
  machine.add("", ".hidden dir", attrDirectory | attrHidden);
  // Files whose DOS names run as programs or not by the extensions their aliases or kept
  // forms get: kept upper and lower case, behind aliases, cut to three characters, after
  // blanks, and one without an extension that the machine says it would run.
  for (const char* name : {"UPPER.EXE", "lower.com", "setup program.com", "x.bat ", "archive.exec",
                           "notes.ex", "noext", "run me"}) {
    machine.add("", name, attrArchive, 9);
  }
  machine.tree[""].back().status.executable = 1;
}

// What a search of every name hands out, summed as the walk sums a directory.
DirectorySummary summedBySearch(ListingDrive& drive, const FileSelection& selection) {
  DirectorySummary summary;
  FoundEntry entry;
  for (int result = drive.findFirst("\\", "*.*", selection.mask, entry); result == 0;
       result = drive.findNext(entry)) {
    summariseEntry(selection, entry, summary);
  }
  return summary;
}

std::vector<std::string> subdirectoriesOf(const DirectorySummary& summary) {
  std::vector<std::string> names;
  for (const auto& name : summary.subdirectories) names.emplace_back(name.data());
  return names;
}

// The names a search gives, without "." and "..".
std::vector<std::string> entriesOf(const std::vector<Found>& found) {
  std::vector<std::string> names;
  for (const Found& each : found) {
    if (each.name != "." && each.name != "..") names.push_back(each.name);
  }
  return names;
}

// A request keeps the levels of the part of its path it shares with the request before (the
// same directory, a child, a sibling, the parent) and enters only the rest; a path spelt
// otherwise is compared level by level. Either way the same directories are reached.
TEST(ResolvedPaths, AChildOfTheDirectoryBeforeIsEnteredFromItsLevel) {
  TreeMachine drive;
  drive.add("", "a", attrDirectory);
  drive.add("a", "b", attrDirectory);
  drive.add("a", "c", attrDirectory);
  drive.add("a", "Long Child Name", attrDirectory);
  drive.add("a/b", "in-b.txt", attrArchive, 1);
  drive.add("a/c", "d", attrDirectory);
  drive.add("a/c/d", "in-d.txt", attrArchive, 2);
  drive.add("a/Long Child Name", "in-long.txt", attrArchive, 3);
  struct Case {
    const char* directory;
    std::vector<std::string> names;  // nothing: the path is not found
    int entered;                     // directories opened by the request
  };
  const Case cases[] = {
      {"\\A\\", {"LONGCH~1", "B", "C"}, 1},
      {"\\A\\B\\", {"IN-B.TXT"}, 1},  // a child
      {"\\A\\B\\", {"IN-B.TXT"}, 0},  // the same again
      {"\\A\\C\\", {"D"}, 1},         // a sibling
      {"\\A\\C\\D\\", {"IN-D.TXT"}, 1},
      {"\\", {"A"}, 0},  // the root: the levels below are left
      {"\\A\\", {"LONGCH~1", "B", "C"}, 1},
      {"\\A\\LONG CHILD NAME\\", {"IN-LONG.TXT"}, 1},  // a machine name typed in full
      {"\\A\\LONGCH~1", {"IN-LONG.TXT"}, 1},
      {"/A/C//D/", {"IN-D.TXT"}, 2},  // spelt otherwise
      {"\\A\\C\\D\\NONE\\", {}, 0},
      {"\\A\\C\\D\\", {"IN-D.TXT"}, 0},
  };
  for (const Case& each : cases) {
    const int before = drive.entered;
    FoundEntry entry;
    if (each.names.empty()) {
      EXPECT_EQ(drive.findFirst(each.directory, "*.*", attrDirectory, entry), dosPathNotFound)
          << each.directory;
    } else {
      EXPECT_EQ(entriesOf(search(drive, each.directory, "*.*", attrDirectory)), each.names)
          << each.directory;
    }
    EXPECT_EQ(drive.entered - before, each.entered) << each.directory;
  }

  // Gone after its parent was read (a file in its place): the child of the directory before
  // is not found, and the directory before still searches as it is now.
  ASSERT_EQ(entriesOf(search(drive, "\\A\\", "*.*", attrDirectory)),
            (std::vector<std::string>{"LONGCH~1", "B", "C"}));
  drive.tree["a"][0].status.attributes = attrArchive;
  FoundEntry entry;
  EXPECT_EQ(drive.findFirst("\\A\\B\\", "*.*", attrDirectory, entry), dosPathNotFound);
  EXPECT_EQ(entriesOf(search(drive, "\\A\\", "*.*", attrDirectory)),
            (std::vector<std::string>{"LONGCH~1", "B", "C"}));
  drive.tree["a/c"][0].status.attributes = attrArchive;
  drive.add("a/c", "e", attrDirectory);
  EXPECT_EQ(entriesOf(search(drive, "\\A\\C\\", "*.*", attrDirectory)),
            (std::vector<std::string>{"D", "E"}));
  EXPECT_EQ(drive.findFirst("\\A\\C\\D\\", "*.*", attrDirectory, entry), dosPathNotFound);
  EXPECT_EQ(entriesOf(search(drive, "\\A\\C\\E\\", "*.*", attrDirectory)),
            std::vector<std::string>{});
}

// The machine names of the current path, kept as each level is entered: the same after the
// levels were left, recycled for siblings and entered again, and after a summary; a directory
// renamed after its parent was read is no longer entered.
TEST(NativeNames, ComeFromTheLevelsAsEnteredWhateverTheOrderOfRequests) {
  TreeMachine drive;
  drive.add("", "Long Directory Name", attrDirectory);
  drive.add("", "b", attrDirectory);
  drive.add("", "Zeta", attrDirectory, 0, 0, "ZETA~9");
  drive.add("Long Directory Name", "Inner One.d", attrDirectory);
  drive.add("Long Directory Name/Inner One.d", "deep", attrDirectory);
  drive.add("b", "x", attrDirectory);
  struct Case {
    const char* path;
    bool known;
    const char* name;
    const char* hostPath;
  };
  const Case cases[] = {
      {"\\LONGDI~1\\INNERO~1.D\\DEEP", true, "deep", "/host/Long Directory Name/Inner One.d/deep"},
      {"\\LONGDI~1\\INNERO~1.D", true, "Inner One.d", "/host/Long Directory Name/Inner One.d"},
      {"\\B\\X", true, "x", "/host/b/x"},  // a sibling's level in place of the left ones
      {"\\", true, "", "/host/"},
      {"\\ZETA~9", true, "Zeta", "/host/Zeta"},  // the volume's short name
      {"\\LONGDI~1\\INNERO~1.D\\DEEP", true, "deep", "/host/Long Directory Name/Inner One.d/deep"},
      {"\\LONG DIRECTORY NAME\\INNER ONE.D", true, "Inner One.d",
       "/host/Long Directory Name/Inner One.d"},
      {"\\B\\NONE", false, "", ""},
      {"\\B", true, "b", "/host/b"},
  };
  for (const Case& each : cases) {
    NativeNames names;
    ASSERT_EQ(drive.nativeNamesOf(each.path, names), each.known) << each.path;
    if (!each.known) continue;
    EXPECT_EQ(names.name, each.name) << each.path;
    EXPECT_EQ(names.hostPath, each.hostPath) << each.path;
  }

  // A summary between requests leaves the names as they were.
  FileSelection selection;
  selection.mask = attrDirectory;
  DirectorySummary summary;
  ASSERT_TRUE(drive.summariseDirectory("\\LONGDI~1\\", selection, summary));
  NativeNames names;
  ASSERT_TRUE(drive.nativeNamesOf("\\LONGDI~1\\INNERO~1.D", names));
  EXPECT_EQ(names.hostPath, "/host/Long Directory Name/Inner One.d");

  // Names only the native view shows as they are (UTF-8, a byte that is no character), reached
  // by the DOS names the drive gives them, and again after other levels took their place.
  drive.add("",
            "\xc3\x9cn\xc3\xaf"
            "code dir",
            attrDirectory);
  drive.add(
      "\xc3\x9cn\xc3\xaf"
      "code dir",
      "raw\xff", attrDirectory);
  const std::optional<std::string> wide =
      drive.dosPathThrough({"\xc3\x9cn\xc3\xaf"
                            "code dir",
                            "raw\xff"});
  ASSERT_TRUE(wide.has_value());
  for (const char* between : {"\\B\\X", "\\"}) {
    ASSERT_TRUE(drive.nativeNamesOf(wide->c_str(), names)) << *wide;
    EXPECT_EQ(names.name, "raw\xff");
    EXPECT_EQ(names.hostPath,
              "/host/\xc3\x9cn\xc3\xaf"
              "code dir/raw\xff");
    ASSERT_TRUE(drive.nativeNamesOf(between, names));
  }

  // Removed after the root was read (a file in its place): it is no longer reached, and the
  // levels entered before keep their names.
  drive.tree[""][1].status.attributes = attrArchive;
  ASSERT_TRUE(drive.nativeNamesOf("\\LONGDI~1", names));
  EXPECT_EQ(names.name, "Long Directory Name");
  EXPECT_FALSE(drive.nativeNamesOf("\\B\\X", names));
  ASSERT_TRUE(drive.nativeNamesOf("\\LONGDI~1\\INNERO~1.D\\DEEP", names));
  EXPECT_EQ(names.hostPath, "/host/Long Directory Name/Inner One.d/deep");
}

TEST(SummedDirectory, SubdirectoriesAreNamedAsASearchOfEveryNameNamesThem) {
  // In byte order of the machine names.
  const std::vector<std::string> expected = {"HIDDEN~1", "LONGNA~2",     "MYDOCU~2",
                                             "PROGRA~2", "README~1.TXT", "ABCDE~11"};
  struct Case {
    const char* what;
    std::size_t partSize;
    std::vector<std::string> excludes;
    bool driveSaysExecutable;
    std::int64_t executables;  // of the files counted
  };
  const Case cases[] = {
      {"listed at once", 0, {}, false, 6},
      {"listed in parts, read twice", 3, {}, false, 6},
      {"exclusions by extension", 3, {"*.TXT", "*.EXE", "*"}, false, 3},
      {"an exclusion of a whole name: every name is held", 3, {"README.TXT", "MYDOCU~1"}, false, 6},
      {"the machine's word where it gives one", 0, {}, true, 7},
      {"an exclusion by extension of aliases only", 0, {"*.EXE", "*.EX"}, true, 4},
  };
  for (const Case& c : cases) {
    FileSelection selection;
    selection.mask = attrDirectory | attrHidden | attrSystem;
    selection.excludes = c.excludes;
    selection.driveSaysExecutable = c.driveSaysExecutable;
    TreeMachine bySearch;
    addNamesThatDecideAliases(bySearch);
    const DirectorySummary searched = summedBySearch(bySearch, selection);

    TreeMachine summed;
    summed.partSize = c.partSize;
    addNamesThatDecideAliases(summed);
    DirectorySummary summary;
    ASSERT_TRUE(summed.summariseDirectory("\\", selection, summary)) << c.what;
    EXPECT_EQ(subdirectoriesOf(summary), expected) << c.what;
    EXPECT_EQ(subdirectoriesOf(searched), expected) << c.what;
    EXPECT_EQ(summary.entries, searched.entries) << c.what;
    EXPECT_EQ(summary.named, searched.named) << c.what;
    EXPECT_EQ(summary.sums.fileCount, searched.sums.fileCount) << c.what;
    EXPECT_EQ(summary.sums.totalBytes, searched.sums.totalBytes) << c.what;
    EXPECT_EQ(summary.sums.executableCount, searched.sums.executableCount) << c.what;
    EXPECT_EQ(summary.sums.executableCount, c.executables) << c.what;
    // What the summary kept leads on by the aliases it gave.
    for (const char* directory : {"\\ABCDE~11", "\\README~1.TXT", "\\LONGNA~2"}) {
      EXPECT_TRUE(search(summed, directory, "*.*", 0).empty()) << c.what << directory;
      EXPECT_EQ(summed.fileStatus(directory), PathKind::Directory) << c.what << directory;
    }
  }
}

}  // namespace
}  // namespace kestan
