// Stored names that hold characters a DOS name cannot: control bytes, 0x7F, blanks and the
// characters that separate names. They are shown as "_", made unique with BASE~N aliases where
// that makes two names equal, and found again by the name shown; through the whole program no
// control byte reaches the report or the commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fat_test_images.h"
#include "platform/volumes/image_volumes.h"
#include "run/hostile/hostile_support.h"

namespace kestan::testing {
namespace {

struct StoredDirectory {
  std::string stored11;  // the name's bytes as stored
  std::string shown;     // the name a search gives
};

const std::vector<StoredDirectory>& storedDirectories() {
  static const std::vector<StoredDirectory> directories = {
      {std::string("X\n\nDEL     "), "X__DEL"},
      {std::string("\x1b[2J       "), "__2J"},
      {std::string("A B     C D"), "A_B.C_D"},
      {std::string("T\x7f\x01     \x1b\x1b "), "T__.__"},
      {std::string("Q;R=S   +,|"), "Q_R_S.___"},
      // Three names that meet in "A_B": the one stored so keeps it, the others get aliases.
      {std::string("A?B        "), "A_B~1"},
      {std::string("A_B        "), "A_B"},
      {std::string("A*B        "), "A_B~2"},
  };
  return directories;
}

// A FAT12 volume whose root holds the directories above, each with one file.
std::vector<std::uint8_t> hostileNamesVolume() {
  TinyVolume volume;
  std::uint32_t cluster = 2;
  int slot = 0;
  for (const StoredDirectory& directory : storedDirectories()) {
    const std::uint32_t own = cluster++;
    const std::uint32_t file = cluster++;
    TinyVolume::writeEntry(volume.rootSlot(slot++), directory.stored11, attrDirectory, own);
    volume.appendEntry(own, ".", attrDirectory, own);
    volume.appendEntry(own, "..", attrDirectory, 0);
    volume.appendEntry(own, "F.TXT", attrArchive, file, 100);
    volume.setFat(own, 0xFFF);
    volume.setFat(file, 0xFFF);
  }
  return volume.bytes;
}

TEST(FatSafeNames, UnsafeCharactersShowAsUnderscoresAndFindTheEntryAgain) {
  const std::vector<std::uint8_t> bytes = hostileNamesVolume();
  std::string error;
  auto drive = openImageBytes(bytes, 0, error);
  ASSERT_NE(drive, nullptr) << error;
  std::vector<std::string> expected;
  for (const StoredDirectory& directory : storedDirectories()) expected.push_back(directory.shown);
  EXPECT_EQ(namesOf(searchAll(*drive, "\\")), expected);
  for (const StoredDirectory& directory : storedDirectories()) {
    const std::string path = "\\" + directory.shown + "\\";
    EXPECT_EQ(namesOf(searchAll(*drive, path)), (std::vector<std::string>{".", "..", "F.TXT"}))
        << directory.shown;
    EXPECT_EQ(drive->fileStatus(("\\" + directory.shown).c_str()), PathKind::Directory)
        << directory.shown;
    // A pattern matches the name shown.
    EXPECT_EQ(namesOf(searchAll(*drive, "\\", directory.shown)),
              std::vector<std::string>{directory.shown});
  }
  // Looked up before any search of the root has gathered its names.
  auto fresh = openImageBytes(bytes, 0, error);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->fileStatus("\\A_B~2\\F.TXT"), PathKind::File);
  EXPECT_EQ(namesOf(searchAll(*fresh, "\\A_B~1\\", "F.TXT")), std::vector<std::string>{"F.TXT"});
}

bool holdsControlBytes(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\n') || byte == 0x7F;
  });
}

TEST(FatSafeNames, NoControlByteReachesTheReportOrTheCommands) {
  ASSERT_FALSE(programPath().empty()) << "KESTAN_BINARY must name the built program";
  ScratchDirectory scratch;
  const std::filesystem::path image = scratch.path("names.img");
  writeFileBytes(image, hostileNamesVolume());
  const std::string drives = "KESTANDRIVES=A=" + image.string();

  ProgramRun report = runKestan({"A:\\", "-P", "-RA"}, {drives});
  ASSERT_TRUE(endedCleanly(report));
  EXPECT_EQ(report.status, 0) << report.output;
  EXPECT_FALSE(holdsControlBytes(report.output)) << report.output;
  for (const StoredDirectory& directory : storedDirectories()) {
    EXPECT_NE(report.output.find(directory.shown), std::string::npos) << directory.shown;
  }

  ProgramRun commands = runKestan({"A:\\", "-ORD %F%"}, {drives});
  ASSERT_TRUE(endedCleanly(commands));
  EXPECT_EQ(commands.status, 0) << commands.output;
  EXPECT_FALSE(holdsControlBytes(commands.output)) << commands.output;
  // One line per directory: the root and each directory below it, by the name shown.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < commands.output.size()) {
    const std::size_t end = commands.output.find('\n', start);
    lines.push_back(commands.output.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<std::string> expected = {"RD A:\\*.*"};
  for (const StoredDirectory& directory : storedDirectories()) {
    expected.push_back("RD A:\\" + directory.shown + "\\*.*");
  }
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected) << commands.output;
}

}  // namespace
}  // namespace kestan::testing
