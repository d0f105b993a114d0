/*
 * Checks how the text of a drive list becomes DriveMapping records, and how the services then
 * behave on the drives it names. The first tests call parseDriveMappings directly and look at the
 * records or the error. The later ones pass the same kind of text through KESTANDRIVES and judge
 * it by what the finished services answer. Image drives are served there by a fake backend that
 * logs its calls, so a test can compare what the services were asked with what reached the image.
 */
#include "platform/common/drive_mappings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host_test_support.h"
#include "platform/host/host_services.h"
#include "platform/partition_number.h"

namespace kestan {
namespace {

using testing::hostServices;
using testing::TempTree;

// A new tree is built for each test, so entries one test adds, such as bad.img or src/in-src.txt,
// cannot show up in another.
class DriveMappingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.directory("src");
    tree.directory("other");
    tree.file("floppy.img", 1474560);
  }
  TempTree tree;
};

TEST_F(DriveMappingsTest, GoodEntries) {
  std::vector<DriveMapping> mappings;
  std::string error;
  std::string text = "A=" + tree.path("floppy.img") + ";d=" + tree.path("src") +
                     ";;B=" + tree.path("floppy.img") + "@2;E=/dev/null;F=other;G=floppy.img@boot";
  ASSERT_TRUE(parseDriveMappings(text, tree.root(), mappings, error)) << error;
  // Split at ";", the text has seven pieces. The empty one between ";;" gives no mapping, which
  // leaves A, D, B, E, F and G at indices 0 to 5.
  ASSERT_EQ(mappings.size(), 6u);
  EXPECT_EQ(mappings[0].letter, 'A');
  EXPECT_EQ(mappings[0].kind, DriveMapping::Kind::Image);
  // An image without an "@" suffix gets partition 0, although "@0" written out is refused as
  // malformed in the next test.
  EXPECT_EQ(mappings[0].partition, 0);
  EXPECT_EQ(mappings[1].letter, 'D');
  EXPECT_EQ(mappings[1].kind, DriveMapping::Kind::Directory);
  EXPECT_EQ(mappings[1].path, tree.path("src"));
  EXPECT_EQ(mappings[2].letter, 'B');
  EXPECT_EQ(mappings[2].kind, DriveMapping::Kind::Image);
  EXPECT_EQ(mappings[2].partition, 2);
  EXPECT_EQ(mappings[2].path, tree.path("floppy.img"));
  // A path that is neither a directory nor a regular file is no parse error: the entry stays in
  // the list, marked Unusable.
  EXPECT_EQ(mappings[3].kind, DriveMapping::Kind::Unusable);
  EXPECT_EQ(mappings[4].letter, 'F');
  // "other" and "floppy.img" are given as relative paths and are resolved against the directory
  // passed as the second argument.
  EXPECT_EQ(mappings[4].path, tree.path("other"));
  EXPECT_EQ(mappings[4].kind, DriveMapping::Kind::Directory);
  EXPECT_EQ(mappings[5].kind, DriveMapping::Kind::Image);
  EXPECT_EQ(mappings[5].partition, bootImagePartition);
  EXPECT_EQ(mappings[5].path, tree.path("floppy.img"));

  // The vector still holds the six mappings from above, so this also shows that a parse discards
  // earlier contents.
  ASSERT_TRUE(parseDriveMappings("", tree.root(), mappings, error));
  EXPECT_TRUE(mappings.empty());
}

TEST_F(DriveMappingsTest, MalformedEntriesGetOneLineNamingTheEntry) {
  const std::string image = tree.path("floppy.img");
  // In turn: no "=", a digit for a letter, two letters, no letter, no path, a path that does not
  // exist, partition numbers out of range on both sides, a partition of a directory, and "boot" in
  // the wrong case.
  const std::string cases[] = {
      "xyz",
      "1=" + tree.root(),
      "AB=" + tree.root(),
      "=" + tree.root(),
      "D=",
      "D=" + tree.path("missing"),
      "D=" + image + "@257",
      "D=" + image + "@0",
      "D=" + tree.path("src") + "@1",
      "D=" + tree.path("src") + "@boot",
      "D=" + image + "@Boot",
  };
  for (const std::string& entry : cases) {
    std::vector<DriveMapping> mappings;
    std::string error;
    // A good entry comes first, so the message has to name the second one and not merely the start
    // of the text.
    std::string text = "C=" + tree.root() + ";" + entry;
    EXPECT_FALSE(parseDriveMappings(text, tree.root(), mappings, error)) << entry;
    EXPECT_NE(error.find("KESTANDRIVES"), std::string::npos) << error;
    EXPECT_NE(error.find(entry), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST_F(DriveMappingsTest, MalformedVariableFailsCreation) {
  HostOptions options;
  options.environment = testing::environmentOf({{"KESTANDRIVES", "D:/nowhere"}});
  std::string error;
  EXPECT_EQ(HostServices::create(std::move(options), error), nullptr);
  EXPECT_FALSE(error.empty());
}

// A FAT volume as the image opener would give it: it records what it is asked.
class FakeImage : public DriveBackend {
 public:
  // The log is borrowed and must outlive the image. The test declares it before the services, so
  // it is destroyed after them.
  explicit FakeImage(std::vector<std::string>* log) : log_(log) {}
  int findFirst(const char* directory, const char* pattern, std::uint8_t,
                FoundEntry& entry) override {
    log_->push_back(std::string("findFirst ") + directory + " " + pattern);
    std::snprintf(entry.name, sizeof entry.name, "IMAGE.TXT");
    entry.attributes = attrArchive;
    entry.size = 5;
    // A handle of the image's own choosing. findNext logs the handle it is given, which shows
    // whether the services translate theirs back to 7.
    entry.searchHandle = 7;
    return 0;
  }
  int findNext(FoundEntry& entry) override {
    log_->push_back("findNext " + std::to_string(entry.searchHandle));
    return 18;
  }
  int getDiskFree(DiskSpace& space) override {
    space.sectorsPerCluster = 1;
    space.bytesPerSector = 512;
    space.totalClusters = 2847;
    space.freeClusters = 100;
    return 0;
  }
  PathKind fileStatus(const char* path) override {
    log_->push_back(std::string("fileStatus ") + path);
    return PathKind::Directory;
  }

 private:
  std::vector<std::string>* log_;
};

TEST_F(DriveMappingsTest, ImagesOpenThroughTheOpenerAndRejectedOnesAreInvalidDrives) {
  tree.file("bad.img", 1000);
  std::vector<std::string> log;
  std::vector<std::string> opened;
  ImageOpener opener = [&](const std::string& path, int partition,
                           std::string& error) -> std::unique_ptr<DriveBackend> {
    opened.push_back(path + "@" + std::to_string(partition));
    if (path.find("bad") != std::string::npos) {
      error = "not a FAT volume";
      return nullptr;
    }
    return std::make_unique<FakeImage>(&log);
  };
  std::string drives = "A=" + tree.path("floppy.img") + ";B=" + tree.path("floppy.img") +
                       "@3;Q=" + tree.path("bad.img") + ";E=/dev/null;C=" + tree.root();
  auto dos = hostServices({{"KESTANDRIVES", drives}}, tree.root(), opener);
  // The opener is called once per image entry, in the order of the text. E: and C: are no images
  // and never reach it.
  EXPECT_EQ(opened, (std::vector<std::string>{tree.path("floppy.img") + "@0",
                                              tree.path("floppy.img") + "@3",
                                              tree.path("bad.img") + "@0"}));

  char full[pathBufferSize];
  // The image drive has no current directory from the host, so a relative path starts at its root;
  // the closing backslash is kept.
  ASSERT_NE(dos->makeFullPath(full, "a:sub\\", sizeof full), nullptr);
  EXPECT_STREQ(full, "A:\\SUB\\");
  EXPECT_EQ(dos->makeFullPath(full, "Q:\\", sizeof full), nullptr);
  EXPECT_EQ(dos->makeFullPath(full, "E:\\", sizeof full), nullptr);
  EXPECT_EQ(dos->fileStatus("Q:\\"), PathKind::Missing);
  DiskSpace space;
  // Drives are numbered from A as 1, so 17 is Q, the rejected image, and the 1 used below is A.
  EXPECT_NE(dos->getDiskFree(17, space), 0);
  FoundEntry entry;
  EXPECT_NE(dos->findFirst("Q:\\*.*", 0x17, entry), 0);

  // Searches reach the image split into directory and pattern; the handle the caller sees is
  // the services' own, and findNext reaches the image with the image's handle.
  ASSERT_EQ(dos->findFirst("A:\\SUB\\*.TXT", 0x17, entry), 0);
  EXPECT_STREQ(entry.name, "IMAGE.TXT");
  EXPECT_NE(dos->findNext(entry), 0);
  EXPECT_EQ(dos->fileStatus("A:\\SUB\\"), PathKind::Directory);
  EXPECT_EQ(dos->getDiskFree(1, space), 0);
  EXPECT_EQ(space.totalClusters, 2847u);
  // The status request arrives without the closing backslash the caller gave. The list is exact,
  // so makeFullPath must not have asked the image anything.
  EXPECT_EQ(
      log, (std::vector<std::string>{"findFirst \\SUB\\ *.TXT", "findNext 7", "fileStatus \\SUB"}));
}

TEST_F(DriveMappingsTest, LaterEntryForALetterWins) {
  tree.file("src/in-src.txt", 1);
  tree.file("other/in-other.txt", 2);
  // The letters differ in case but name one drive. The second directory replaces the first; their
  // contents are not merged.
  auto dos = hostServices({{"KESTANDRIVES", "d=" + tree.path("src") + ";D=" + tree.path("other")}},
                          tree.root());
  EXPECT_EQ(dos->fileStatus("D:\\IN-OTHER.TXT"), PathKind::File);
  EXPECT_EQ(dos->fileStatus("D:\\IN-SRC.TXT"), PathKind::Missing);
}

}  // namespace
}  // namespace kestan
