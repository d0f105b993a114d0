/*
 * Runs ServicesBase through a subclass that records what the base asks of it. In mapDrives, a
 * directory entry ends in the mapDirectory override and an image entry in the opener given at
 * construction. Both produce a MemoryDrive, so later searches and queries show which drive a call
 * reached. The fixture shares its variable map with the environment lookup and logs the opener's
 * calls. MappingPlaces supplies a real directory and file, because an entry whose path is missing
 * makes the mapping fail.
 */
#include "platform/common/services_base.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dos_errors.h"
#include "support/memory_drive.h"

namespace kestan {
namespace {

using testing::MemoryDrive;

// Services over the shared base whose mapped directories become memory drives (holding
// \WORK\NOTE.TXT, with \WORK as current directory) and whose output is kept in a string.
class TestServices : public ServicesBase {
 public:
  // The command tail is fixed here so that commandTail() has a known text to be compared with.
  TestServices(EnvironmentLookup environment, ImageOpener openImage)
      : ServicesBase("-P -RA", std::move(environment), std::move(openImage)) {}

  using ServicesBase::mapDrives;
  using ServicesBase::router;

  std::vector<std::string> mappedDirectories;  // "D=path", in the order mapped
  std::string output;
  std::string diagnostics;

  int readKey() override { return -1; }
  LocalTime localTime(std::int64_t) override { return {}; }
  // A [[noreturn]] function may not return, so it leaves by an exception, which keeps the test
  // process running.
  [[noreturn]] void exitProgram(int status) override {
    throw std::runtime_error("exit " + std::to_string(status));
  }
  void writeChar(char c) override { output += c; }
  void writeDiagnostic(const char* text) override { diagnostics += std::string(text) + "\n"; }
  void flushOutput() override {}
  bool outputIsTerminal() override { return false; }

 private:
  // The path is only recorded, never opened, so the drive's content is the same whatever directory
  // is mapped. The 5 free clusters and the 12-byte file are the figures the drive call test
  // expects.
  void mapDirectory(char letter, const std::string& path) override {
    mappedDirectories.push_back(std::string(1, letter) + "=" + path);
    auto drive = std::make_unique<MemoryDrive>();
    drive->directory("\\WORK").file("\\WORK\\NOTE.TXT", 12);
    drive->space.freeClusters = 5;
    // The slot takes over ownership here, so the drive has to be filled before this line;
    // afterwards the local pointer is null.
    slot(letter).backend = std::move(drive);
    slot(letter).currentDirectory = "\\WORK";
  }
};

// A directory with an image file in it, removed at the end.
class MappingPlaces {
 public:
  MappingPlaces() {
    // A folder of its own for each test process: tests run side by side.
    std::random_device random;
    // create_directory returns false when the directory already exists, so a collision draws new
    // numbers. Other errors throw, which keeps the loop from running forever.
    do {
      root_ = std::filesystem::temp_directory_path() /
              ("kestan-base-" + std::to_string(random()) + std::to_string(random()));
    } while (!std::filesystem::create_directory(root_));
    std::filesystem::create_directories(root_ / "dir");
    // The text is arbitrary, since the fixture's opener never reads the file. The temporary stream
    // closes at the end of the statement, so the file is complete before a test uses it.
    std::ofstream(root_ / "disk.img") << "not really a volume";
  }
  ~MappingPlaces() {
    // With an error_code, remove_all reports filesystem errors without throwing; an exception
    // leaving a destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::string path(const char* name) const { return (root_ / name).string(); }
  std::string root() const { return root_.string(); }

 private:
  std::filesystem::path root_;
};

// The lookup shares ownership of the map, so it sees every later change a test makes. The pointer
// it returns points into the map's own string and dies when that entry is erased.
EnvironmentLookup environmentOf(std::shared_ptr<std::map<std::string, std::string>> variables) {
  return [variables](const char* name) -> const char* {
    auto found = variables->find(name);
    return found == variables->end() ? nullptr : found->second.c_str();
  };
}

class ServicesBaseTest : public ::testing::Test {
 protected:
  ServicesBaseTest()
      : services(environmentOf(variables),
                 [this](const std::string& path, int partition,
                        std::string& error) -> std::unique_ptr<DriveBackend> {
                   // The call is logged before the outcome is decided, so refused images appear in
                   // the list too.
                   opened.push_back(path + "@" + std::to_string(partition));
                   // Partition 2 plays the image that cannot be opened; a test asks for it with
                   // the suffix "@2".
                   if (partition == 2) {
                     error = "no such partition";
                     return nullptr;
                   }
                   auto image = std::make_unique<MemoryDrive>();
                   image->file("\\IMAGE.BIN", 99);
                   return image;
                 }) {}

  // Must stay declared before services: members are initialised in declaration order, and the
  // constructor copies this pointer into the lookup.
  std::shared_ptr<std::map<std::string, std::string>> variables =
      std::make_shared<std::map<std::string, std::string>>();
  std::vector<std::string> opened;
  TestServices services;
  MappingPlaces places;
};

TEST_F(ServicesBaseTest, LaterEntriesWinAndImagesGoThroughTheOpener) {
  std::string error;
  const std::string text = "d=" + places.path("disk.img") + ";D=" + places.path("dir") +
                           ";E=" + places.path("disk.img") + "@2;F=" + places.path("disk.img") +
                           ";;G=" + places.path("dir");
  // The mapping as a whole succeeds although the opener refuses E:, and the empty entry between
  // the two semicolons is skipped.
  ASSERT_TRUE(services.mapDrives(text, std::string(), error)) << error;
  EXPECT_EQ(services.mappedDirectories,
            (std::vector<std::string>{"D=" + places.path("dir"), "G=" + places.path("dir")}));
  // Two calls, not three: the image first given for d: is replaced by the later D= entry before
  // anything is opened. An entry without a suffix arrives as partition 0.
  EXPECT_EQ(opened, (std::vector<std::string>{places.path("disk.img") + "@2",
                                              places.path("disk.img") + "@0"}));
  EXPECT_NE(services.backendOf('d'), nullptr);
  EXPECT_EQ(services.backendOf('E'), nullptr);  // rejected by the opener: an invalid drive
  EXPECT_NE(services.backendOf('F'), nullptr);
  EXPECT_EQ(services.backendOf('H'), nullptr);
  EXPECT_EQ(services.backendOf('1'), nullptr);
  FoundEntry entry;
  EXPECT_EQ(services.findFirst("E:\\*.*", 0, entry), dosPathNotFound);
  ASSERT_EQ(services.findFirst("F:\\*.*", 0, entry), 0);
  EXPECT_STREQ(entry.name, "IMAGE.BIN");
}

TEST_F(ServicesBaseTest, RelativePathsComeFromTheBaseDirectory) {
  std::string error;
  ASSERT_TRUE(services.mapDrives("X=dir", places.root(), error)) << error;
  EXPECT_EQ(services.mappedDirectories, std::vector<std::string>{"X=" + places.root() + "/dir"});
}

TEST_F(ServicesBaseTest, MalformedTextMapsNothing) {
  // One text without "=", one with a digit for a letter, and one whose second path does not exist.
  // In the last, D= is valid by itself but must stay unmapped, so all entries are checked before
  // the first is mapped.
  for (const std::string& text : {std::string("D"), std::string("1=") + places.path("dir"),
                                  "D=" + places.path("dir") + ";E=" + places.path("missing")}) {
    std::string error;
    // No opener is given, because none of these texts names an image.
    TestServices fresh(environmentOf(variables), nullptr);
    EXPECT_FALSE(fresh.mapDrives(text, std::string(), error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_TRUE(fresh.mappedDirectories.empty()) << text;
  }
}

TEST_F(ServicesBaseTest, DriveCallsGoThroughTheRouterWithTheDrivesCurrentDirectory) {
  std::string error;
  ASSERT_TRUE(services.mapDrives("C=" + places.path("dir"), std::string(), error)) << error;
  char full[pathBufferSize];
  // The name has no drive or directory, so it resolves on C: from \WORK, the directory set by
  // mapDirectory, and is put in upper case.
  ASSERT_NE(services.makeFullPath(full, "note.txt", sizeof full), nullptr);
  EXPECT_STREQ(full, "C:\\WORK\\NOTE.TXT");
  FoundEntry entry;
  ASSERT_EQ(services.findFirst("*.TXT", 0, entry), 0);
  EXPECT_STREQ(entry.name, "NOTE.TXT");
  EXPECT_EQ(entry.size, 12);
  EXPECT_EQ(services.findNext(entry), dosNoMoreFiles);
  EXPECT_EQ(services.fileStatus("C:\\WORK"), PathKind::Directory);
  EXPECT_EQ(services.fileStatus("D:\\WORK"), PathKind::Missing);
  DiskSpace space;
  // Drive numbers count from 1 for A:, so 3 is the mapped C: and 4 is D:, which has no backend.
  ASSERT_EQ(services.getDiskFree(3, space), 0);
  EXPECT_EQ(space.freeClusters, 5u);
  EXPECT_EQ(services.getDiskFree(4, space), dosInvalidDrive);
}

TEST_F(ServicesBaseTest, EnvironmentTextsAreCopiesThatStayValid) {
  (*variables)["KESTANTEST"] = "first";
  const char* value = services.getEnvironment("KESTANTEST");
  ASSERT_NE(value, nullptr);
  (*variables)["KESTANTEST"] = "changed";
  variables->erase("KESTANTEST");
  // The map's string is gone by now, so the text can only come from a copy made at the first
  // query. The next query must return that same pointer rather than look again.
  EXPECT_STREQ(value, "first");
  EXPECT_EQ(services.getEnvironment("KESTANTEST"), value);
  EXPECT_EQ(services.getEnvironment("KESTANNONE"), nullptr);
  (*variables)["KESTANNONE"] = "late";
  EXPECT_EQ(services.getEnvironment("KESTANNONE"), nullptr);  // its absence is kept too
  EXPECT_EQ(services.getEnvironment(nullptr), nullptr);
}

TEST_F(ServicesBaseTest, LinesTailMemoryAndClock) {
  services.writeLine("one");
  // A null line writes just the line end, which gives the empty line in the expected output.
  services.writeLine(nullptr);
  services.writeLine("two");
  EXPECT_EQ(services.output, "one\n\ntwo\n");
  EXPECT_EQ(services.commandTail(), "-P -RA");
  // A request for zero bytes still has to give a block, so that null can mean failure alone.
  void* block = services.allocateBlock(0);
  EXPECT_NE(block, nullptr);
  services.releaseBlock(block);
  services.releaseBlock(nullptr);
  EXPECT_GT(services.currentTime(), 1'000'000'000);
}

}  // namespace
}  // namespace kestan
