// CD images through the real program: images that xorriso makes of a tree, compared with the
// same tree walked as a host directory; raw sectors of such an image; and crafted images for
// files of several extents, flags, dates and damage.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/iso9660/crafted_iso.h"
#include "run/hostile/hostile_support.h"

namespace kestan::testing {
namespace {

// One directory's own line of a record run.
struct OwnLine {
  std::string dosPath;
  int depth = 0;
  long files = 0;
  long executable = 0;
  long hidden = 0;
  long readOnly = 0;
  long long bytes = 0;
  long long allocated = 0;
  std::string latest;
};

std::string field(const std::string& line, const std::string& name) {
  const std::regex pattern("\"" + name + "\":(\"((\\\\.|[^\"\\\\])*)\"|[^,}]*)");
  std::smatch match;
  if (!std::regex_search(line, match, pattern)) return "?";
  return match[2].matched ? match[2].str() : match[1].str();
}

// The own lines of a KESTANFORMAT=jsonl run, by the directory's path of native names from the
// walk's top ("" for the top, "Docs/Sub" below it).
std::map<std::string, OwnLine> ownLines(const std::string& output) {
  std::map<std::string, OwnLine> lines;
  std::vector<std::string> names;
  for (const std::string& line : linesOf(output)) {
    if (field(line, "type") != "directory" || field(line, "line") != "own") continue;
    OwnLine own;
    own.dosPath = field(line, "dos_path");
    own.depth = std::stoi(field(line, "depth"));
    own.files = std::stol(field(line, "files"));
    own.executable = std::stol(field(line, "executable"));
    own.hidden = std::stol(field(line, "hidden"));
    own.readOnly = std::stol(field(line, "read_only"));
    own.bytes = std::stoll(field(line, "bytes"));
    own.allocated = std::stoll(field(line, "allocated_bytes"));
    own.latest = field(line, "latest");
    names.resize(own.depth);
    if (own.depth > 0) names[own.depth - 1] = field(line, "long_name");
    std::string key;
    for (const std::string& name : names) key += (key.empty() ? "" : "/") + name;
    lines[key] = own;
  }
  return lines;
}

ProgramRun walkImage(const std::string& image, const std::vector<std::string>& environment = {},
                     const std::vector<std::string>& arguments = {"X:\\"}) {
  std::vector<std::string> variables = {"KESTANDRIVES=X=" + image};
  variables.insert(variables.end(), environment.begin(), environment.end());
  return runKestan(arguments, variables);
}

// The ISO 9660 overhead of a tree: each file rounded up to whole 2,048-byte sectors, and a
// sector for each directory below the top, by the path of the directory (as ownLines keys it).
std::map<std::string, long long> sectorRounded(const std::string& top) {
  namespace fs = std::filesystem;
  std::map<std::string, long long> allocated{{"", 0}};
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top)) {
    const std::string relative = fs::relative(entry.path(), top).string();
    if (entry.is_directory()) {
      allocated[relative] += 2048;
      continue;
    }
    const std::string parent = fs::path(relative).parent_path().string();
    allocated[parent] += (static_cast<long long>(entry.file_size()) + 2047) / 2048 * 2048;
  }
  return allocated;
}

// A tree with what the names and sizes of a CD must carry: names that are not 8.3, letters
// beyond ASCII, more than eight levels, many files in one directory, sizes around a sector,
// an executable, and dates near midnight (so that a date read in the wrong zone shows).
void makeSourceTree(ScratchTree& tree, bool longNames) {
  tree.directory("src");
  tree.file("src/README.TXT", "hello\n");
  tree.file("src/run.sh", "#!/bin/sh\n", 0755);
  tree.file("src/archive.tar.gz", std::string(2049, 'a'));
  tree.directory("src/Docs");
  tree.file("src/Docs/sector.bin", std::string(2048, 's'));
  tree.file("src/Docs/empty.txt", "");
  tree.file("src/Docs/Café menu.txt", std::string(70000, 'c'));
  tree.directory("src/Docs/Sub Folder");
  tree.file("src/Docs/Sub Folder/notes.md", std::string(100, 'n'));
  tree.directory("src/Many");
  for (int i = 0; i < 60; ++i) {
    tree.file("src/Many/file number " + std::to_string(i) + ".dat", std::string(i * 37, 'm'));
  }
  std::string deep = "src/Deep";
  tree.directory(deep);
  for (int level = 1; level <= 10; ++level) {
    deep += "/level " + std::to_string(level);
    tree.directory(deep);
    tree.file(deep + "/f" + std::to_string(level) + ".txt", std::string(level, 'd'));
  }
  tree.directory("src/empty");
  if (longNames) {
    const std::string name(90, 'L');
    tree.directory("src/" + name + " directory");
    tree.file("src/" + name + " directory/" + std::string(80, 'f') + ".txt", "long\n");
  }
  // 23:30 UTC on 3 February 2001 and 00:30 UTC on 1 March 2010.
  tree.modified("src/README.TXT", 981243000);
  tree.modified("src/Docs/sector.bin", 1267403400);
  tree.modified("src/Many/file number 7.dat", 981243000);
}

bool makeIso(const std::string& source, const std::string& image,
             const std::vector<std::string>& options) {
  std::string command = "TZ=Asia/Tokyo xorriso -as mkisofs -quiet";
  for (const std::string& option : options) command += " " + option;
  command += " -o '" + image + "' '" + source + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

class IsoImages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (programPath().empty()) GTEST_SKIP() << "KESTAN_BINARY is not set";
    if (!haveTool("xorriso")) GTEST_SKIP() << "xorriso is not installed";
  }
  ScratchTree tree;
};

// Each kind of image, walked in the native view, gives every directory of the tree its own
// files, bytes and latest date, the overhead of 2,048-byte sectors, and every file read-only;
// the names are the tree's wherever the image keeps long names, and a plain image of ISO level 1
// names still gives the same directories their figures. The writer's zone (Tokyo) and the
// reader's (New York) differ, so a recorded offset read wrong moves a date.
TEST_F(IsoImages, EveryKindOfImageHoldsTheTreesFigures) {
  struct Variant {
    const char* name;
    std::vector<std::string> options;
    bool longNames;    // the image keeps names of more than 64 characters
    bool nativeNames;  // the native view shows the tree's own names
    bool modes;        // the image keeps the execute bits
  };
  const Variant variants[] = {
      {"level 1", {}, false, false, false},
      {"Joliet", {"-J"}, false, true, false},
      {"Joliet long", {"-J", "-joliet-long"}, true, true, false},
      {"Rock Ridge", {"-R"}, true, true, true},
      {"Rock Ridge relocated", {"-R", "-rr_reloc_dir", "rr_moved"}, true, true, true},
      {"Joliet and Rock Ridge", {"-J", "-R"}, false, true, false},
  };
  ScratchTree longTree;
  makeSourceTree(tree, false);
  makeSourceTree(longTree, true);
  const std::vector<std::string> zone = {"TZ=America/New_York", "KESTANFORMAT=jsonl",
                                         "KESTANVIEW=native"};
  std::map<bool, std::map<std::string, OwnLine>> expected;
  for (bool longNames : {false, true}) {
    const std::string source = (longNames ? longTree : tree).path("src");
    const ProgramRun host = runKestan({source}, zone);
    ASSERT_TRUE(endedCleanly(host));
    expected[longNames] = ownLines(host.output);
  }
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.name);
    const ScratchTree& source = variant.longNames ? longTree : tree;
    const std::string image = tree.path("image.iso");
    ASSERT_TRUE(makeIso(source.path("src"), image, variant.options));
    const ProgramRun run = walkImage(image, zone);
    ASSERT_TRUE(endedCleanly(run));
    EXPECT_EQ(run.status, 0);
    const std::map<std::string, OwnLine> got = ownLines(run.output);
    const std::map<std::string, OwnLine>& want = expected[variant.longNames];
    const std::map<std::string, long long> rounded = sectorRounded(source.path("src"));
    ASSERT_EQ(got.size(), want.size());
    if (variant.nativeNames) {
      for (const auto& [path, own] : want) {
        SCOPED_TRACE(path);
        ASSERT_EQ(got.count(path), 1u);
        const OwnLine& line = got.at(path);
        EXPECT_EQ(line.files, own.files);
        EXPECT_EQ(line.bytes, own.bytes);
        EXPECT_EQ(line.latest, own.latest);
        EXPECT_EQ(line.readOnly, own.files);
        EXPECT_EQ(line.allocated, rounded.at(path));
        if (variant.modes) {
          EXPECT_EQ(line.executable, own.executable);
        }
      }
    } else {
      // The names are the writer's; the directories at each depth hold the same figures.
      std::multiset<std::string> gotFigures;
      std::multiset<std::string> wantFigures;
      for (const auto& [path, own] : got) {
        gotFigures.insert(std::to_string(own.depth) + " " + std::to_string(own.files) + " " +
                          std::to_string(own.bytes) + " " + own.latest);
        EXPECT_EQ(own.readOnly, own.files);
      }
      for (const auto& [path, own] : want) {
        wantFigures.insert(std::to_string(own.depth) + " " + std::to_string(own.files) + " " +
                           std::to_string(own.bytes) + " " + own.latest);
      }
      EXPECT_EQ(gotFigures, wantFigures);
    }
  }
}

// A Joliet image's DOS view is the tree's DOS view as a host drive gives it: the same 8.3 names
// and aliases; and its summary says that nothing is free, with no line of unaccounted bytes.
TEST_F(IsoImages, JolietNamesGetTheHostDrivesAliases) {
  makeSourceTree(tree, false);
  const std::string image = tree.path("image.iso");
  ASSERT_TRUE(makeIso(tree.path("src"), image, {"-J"}));
  const ProgramRun host = runKestan({tree.path("src")}, {"KESTANFORMAT=jsonl"});
  const ProgramRun iso = walkImage(image, {"KESTANFORMAT=jsonl"});
  ASSERT_TRUE(endedCleanly(host));
  ASSERT_TRUE(endedCleanly(iso));
  std::set<std::string> hostPaths;
  std::set<std::string> isoPaths;
  const std::string hostTop = ownLines(host.output).at("").dosPath;
  for (const auto& [path, own] : ownLines(host.output)) {
    hostPaths.insert(own.dosPath.substr(hostTop.size()));
  }
  for (const auto& [path, own] : ownLines(iso.output)) {
    // "X:\\" (as the records escape it) is the top.
    isoPaths.insert(own.dosPath.size() == 4 ? "" : own.dosPath.substr(2));
  }
  EXPECT_EQ(isoPaths, hostPaths);
  EXPECT_NE(isoPaths.count("\\\\DOCS\\\\SUBFOL~1"), 0u);

  const ProgramRun report = walkImage(image);
  ASSERT_TRUE(endedCleanly(report));
  EXPECT_NE(report.output.find("         0 bytes available on X"), std::string::npos);
  EXPECT_EQ(report.output.find("unaccounted"), std::string::npos);
  const ProgramRun records = walkImage(image, {"KESTANFORMAT=jsonl"});
  EXPECT_NE(records.output.find("\"free_bytes\":0"), std::string::npos) << records.output;
}

// A raw image of 2,352-byte sectors, mode 1 or mode 2 form 1, reads as the image it was made
// from, record for record.
TEST_F(IsoImages, RawSectorsReadAsTheImage) {
  makeSourceTree(tree, false);
  const std::string image = tree.path("image.iso");
  ASSERT_TRUE(makeIso(tree.path("src"), image, {"-J", "-R"}));
  std::ifstream in(image, std::ios::binary);
  const std::vector<std::uint8_t> cooked((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  const std::vector<std::string> native = {"KESTANFORMAT=jsonl", "KESTANVIEW=native"};
  const ProgramRun original = walkImage(image, native);
  ASSERT_TRUE(endedCleanly(original));
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    const std::vector<std::uint8_t> raw = rawCdOf(cooked, mode);
    const std::string bin = tree.path("image.bin");
    std::ofstream(bin, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    const ProgramRun run = walkImage(bin, native);
    ASSERT_TRUE(endedCleanly(run));
    EXPECT_EQ(run.output, original.output);
  }
}

// The boot floppy of a bootable CD is a drive of its own (PATH@boot), read as the floppy image
// itself is; a CD without one names why it cannot be had.
TEST_F(IsoImages, BootFloppyAsADrive) {
  if (!haveTool("mkfs.fat") || !haveTool("mcopy")) GTEST_SKIP() << "dosfstools or mtools missing";
  tree.directory("cd");
  const std::string floppy = tree.path("cd/floppy.img");
  const std::string commands = "mkfs.fat -C '" + floppy + "' 1440 >/dev/null && " +
                               "MTOOLS_SKIP_CHECK=1 mmd -i '" + floppy + "' ::/DOS && " +
                               "printf 'hello\\n' >'" + tree.path("hi.txt") + "' && " +
                               "MTOOLS_SKIP_CHECK=1 mcopy -i '" + floppy + "' '" +
                               tree.path("hi.txt") + "' ::/DOS/HELLO.TXT";
  ASSERT_EQ(std::system(commands.c_str()), 0);
  const std::string image = tree.path("boot.iso");
  ASSERT_TRUE(makeIso(tree.path("cd"), image, {"-J", "-b", "floppy.img", "-c", "boot.cat"}));
  const ProgramRun direct = walkImage(floppy);
  const ProgramRun boot = walkImage(image + "@boot");
  ASSERT_TRUE(endedCleanly(direct));
  ASSERT_TRUE(endedCleanly(boot));
  EXPECT_EQ(boot.output, direct.output);
  EXPECT_NE(boot.output.find("DOS"), std::string::npos);

  const std::string plain = tree.path("plain.iso");
  ASSERT_TRUE(makeIso(tree.path("cd"), plain, {}));
  const ProgramRun none = walkImage(plain + "@boot");
  ASSERT_TRUE(endedOnItsOwn(none));
  EXPECT_NE(none.errors.find("no boot catalog"), std::string::npos) << none.errors;
}

// A crafted image: a file of three extents is one file of their summed length; the hidden flag
// makes a file hidden; a level-2 name that is not 8.3 gets an alias and a trailing dot goes;
// and each recorded offset from Greenwich moves the date to the reader's clock.
TEST(CraftedIsoImages, ExtentsFlagsNamesAndDates) {
  if (programPath().empty()) GTEST_SKIP() << "KESTAN_BINARY is not set";
  ScratchTree tree;
  CraftedIso iso(40);
  iso.directory(20, CraftedIso::rootSector);
  iso.record(CraftedIso::rootSector, "PARTS", 20, 2048, 0x02);
  // 23:30 at UTC+9 is 14:30 UTC on the same day; 23:30 at UTC-5 is 04:30 UTC the next.
  iso.setDate(2001, 2, 3, 23, 30, 0, 36);
  iso.record(20, "BIG.DAT;1", 22, 2048, 0x80);
  iso.record(20, "BIG.DAT;1", 23, 2048, 0x80);
  iso.record(20, "BIG.DAT;1", 24, 100, 0x00);
  iso.setDate(2001, 2, 3, 23, 30, 0, -20);
  iso.record(20, "SECRET.TXT;1", 25, 10, 0x01);
  iso.record(20, "A_LONGER_NAME.TEXT;1", 26, 5, 0x00);
  iso.record(20, "NOEXT.;1", 27, 1, 0x00);
  const std::string image = tree.path("crafted.iso");
  ASSERT_TRUE(iso.save(image));

  const ProgramRun run = walkImage(image, {"KESTANFORMAT=jsonl"});
  ASSERT_TRUE(endedCleanly(run));
  const OwnLine parts = ownLines(run.output).at("PARTS");
  EXPECT_EQ(parts.files, 4);
  EXPECT_EQ(parts.bytes, 4196 + 10 + 5 + 1);
  EXPECT_EQ(parts.allocated, 6144 + 3 * 2048 + 2048);
  EXPECT_EQ(parts.hidden, 1);
  EXPECT_EQ(parts.readOnly, 4);
  EXPECT_EQ(parts.latest, "2001-02-04");

  const ProgramRun listing = walkImage(image, {"KESTANFORMAT=jsonl"}, {"X:\\PARTS\\A_LONG~1.TEX"});
  ASSERT_TRUE(endedCleanly(listing));
  EXPECT_EQ(ownLines(listing.output).at("").files, 1);
  const ProgramRun noExtension = walkImage(image, {"KESTANFORMAT=jsonl"}, {"X:\\PARTS\\NOEXT"});
  EXPECT_EQ(ownLines(noExtension.output).at("").files, 1);
  const ProgramRun big = walkImage(image, {"KESTANFORMAT=jsonl"}, {"X:\\PARTS\\BIG.DAT"});
  EXPECT_EQ(ownLines(big.output).at("").bytes, 4196);
  EXPECT_EQ(ownLines(big.output).at("").latest, "2001-02-03");

  const ProgramRun secret = walkImage(image, {"KESTANFORMAT=jsonl"}, {"X:\\PARTS\\SECRET.TXT"});
  EXPECT_EQ(ownLines(secret.output).at("").latest, "2001-02-04");
  // In New York, 04:30 UTC on the 4th is 23:30 on the 3rd.
  const ProgramRun newYork =
      walkImage(image, {"KESTANFORMAT=jsonl", "TZ=America/New_York"}, {"X:\\PARTS\\SECRET.TXT"});
  EXPECT_EQ(ownLines(newYork.output).at("").latest, "2001-02-03");
}

// Damaged images: each is walked to its end, the damaged directory is left out with a reason
// on standard error and the status is 1, and what is sound is still counted.
TEST(CraftedIsoImages, DamageIsReportedNeverWalked) {
  if (programPath().empty()) GTEST_SKIP() << "KESTAN_BINARY is not set";
  struct Case {
    const char* name;
    void (*damage)(CraftedIso& iso, std::size_t badRecord);
    const char* reason;
  };
  // Each image: the root holds GOOD (a file of 7 bytes in it, its records at sector 21) and then
  // BAD, whose records are at sector 22 and which holds a file; badRecord is BAD's record in
  // the root.
  const Case cases[] = {
      {"record past the extent",
       [](CraftedIso& iso, std::size_t bad) {
         // BAD's records are 100 bytes long, but its third record claims 120.
         put32Both(iso.at(bad + 10), 100);
         iso.at(22 * 2048 + 68)[0] = 120;
       },
       "runs past"},
      {"record shorter than its fixed part",
       [](CraftedIso& iso, std::size_t) { iso.at(22 * 2048 + 68)[0] = 20; },
       "shorter than 34 bytes"},
      {"name past the record",
       [](CraftedIso& iso, std::size_t) { iso.at(22 * 2048 + 68)[32] = 200; },
       "name runs past the record"},
      {"directory outside the image",
       [](CraftedIso& iso, std::size_t bad) { put32Both(iso.at(bad + 2), 4000); },
       "outside the image"},
      {"file outside the image",
       [](CraftedIso& iso, std::size_t) { put32Both(iso.at(22 * 2048 + 68 + 2), 4000); },
       "file's extent lies outside the image"},
      {"loop to the root",
       [](CraftedIso& iso, std::size_t bad) { put32Both(iso.at(bad + 2), CraftedIso::rootSector); },
       "loop"},
      {".. leads elsewhere",
       [](CraftedIso& iso, std::size_t) { put32Both(iso.at(22 * 2048 + 34 + 2), 21); },
       "does not lead back"},
      {"a second name of another directory",
       [](CraftedIso& iso, std::size_t bad) { put32Both(iso.at(bad + 2), 21); }, "second name"},
      {"several extents unfinished",
       [](CraftedIso& iso, std::size_t) { iso.at(22 * 2048 + 68 + 25)[0] = 0x80; },
       "several extents"},
      {"no dot records", [](CraftedIso& iso, std::size_t) { iso.at(22 * 2048 + 33)[0] = 'X'; },
       ". and .. records"},
      {"extent too short",
       [](CraftedIso& iso, std::size_t bad) { put32Both(iso.at(bad + 10), 40); }, "too short"},
  };
  ScratchTree tree;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CraftedIso iso(30);
    iso.directory(21, CraftedIso::rootSector);
    iso.directory(22, CraftedIso::rootSector);
    iso.record(CraftedIso::rootSector, "GOOD", 21, 2048, 0x02);
    const std::size_t bad = iso.record(CraftedIso::rootSector, "BAD", 22, 2048, 0x02);
    iso.record(21, "KEPT.TXT;1", 25, 7, 0);
    iso.record(22, "LOST.TXT;1", 26, 9, 0);
    c.damage(iso, bad);
    const std::string image = tree.path("damaged.iso");
    ASSERT_TRUE(iso.save(image));
    const ProgramRun run = walkImage(image, {"KESTANFORMAT=jsonl"});
    ASSERT_TRUE(endedOnItsOwn(run));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find("X:\\BAD"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find(c.reason), std::string::npos) << run.errors;
    const std::map<std::string, OwnLine> lines = ownLines(run.output);
    ASSERT_EQ(lines.count("GOOD"), 1u) << run.output;
    EXPECT_EQ(lines.at("GOOD").bytes, 7);
  }
}

// Rock Ridge names longer than a record holds go on in a continuation area; one that lies
// outside the image is damage, not a name read from elsewhere.
TEST(CraftedIsoImages, RockRidgeNamesThroughContinuationAreas) {
  if (programPath().empty()) GTEST_SKIP() << "KESTAN_BINARY is not set";
  ScratchTree tree;
  for (bool outside : {false, true}) {
    SCOPED_TRACE(outside);
    CraftedIso iso(30);
    // The root's "." record says the areas hold Rock Ridge entries.
    const std::string sp = susp("SP", std::string("\xBE\xEF\x00", 3));
    std::uint8_t* self = iso.at(CraftedIso::rootSector * 2048);
    // Rewrite the root's records with the SP entry in its "." record.
    std::memset(self, 0, 2048);
    CraftedIso& image = iso;
    {
      // "." with SP, then "..".
      const std::size_t first = 34 + sp.size();
      self[0] = static_cast<std::uint8_t>(first);
      put32Both(self + 2, CraftedIso::rootSector);
      put32Both(self + 10, 2048);
      self[25] = 0x02;
      self[32] = 1;
      std::memcpy(self + 34, sp.data(), sp.size());
      std::uint8_t* parent = self + first;
      parent[0] = 34;
      put32Both(parent + 2, CraftedIso::rootSector);
      put32Both(parent + 10, 2048);
      parent[25] = 0x02;
      parent[32] = 1;
      parent[33] = 1;
      // A directory whose NM entry continues in the area at sector 25.
      std::uint8_t* dir = parent + 34;
      const std::string part = susp("NM", std::string("\x01", 1) + "A directory name that ");
      const std::string ce = susp("CE", le32Both(outside ? 900 : 25) + le32Both(0) + le32Both(64));
      const std::string use = part + ce;
      const std::size_t length = 33 + 5 + use.size() + (use.size() % 2);
      dir[0] = static_cast<std::uint8_t>(length);
      put32Both(dir + 2, 21);
      put32Both(dir + 10, 2048);
      dir[25] = 0x02;
      dir[32] = 5;
      std::memcpy(dir + 33, "LONGD", 5);
      std::memcpy(dir + 38, use.data(), use.size());
      const std::string rest = susp("NM", std::string("\x00", 1) + "goes on elsewhere");
      std::memcpy(image.at(25 * 2048), rest.data(), rest.size());
    }
    image.directory(21, CraftedIso::rootSector);
    image.record(21, "F.TXT;1", 26, 3, 0);
    const std::string path = tree.path("rr.iso");
    ASSERT_TRUE(image.save(path));
    const ProgramRun run = walkImage(path, {"KESTANFORMAT=jsonl", "KESTANVIEW=native"});
    ASSERT_TRUE(endedOnItsOwn(run));
    if (!outside) {
      EXPECT_TRUE(endedCleanly(run));
      EXPECT_EQ(ownLines(run.output).count("A directory name that goes on elsewhere"), 1u)
          << run.output;
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.errors.find("continuation area lies outside the image"), std::string::npos)
          << run.errors;
    }
  }
}

}  // namespace
}  // namespace kestan::testing
