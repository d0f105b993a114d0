// Reading ahead of a walk over a FAT volume: the helper walks the tree in the walk's order,
// hands over exactly the slots a reader of the walk's own would read, keeps to its window,
// reads a damaged tree once and ends, and changes nothing a walk sees.
#include "platform/fat/directory_prefetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "fat_test_images.h"
#include "platform/fat/fat_drive.h"
#include "platform/fat/fat_volume.h"
#include "platform/host/image_file.h"

namespace kestan::testing {
namespace {

using fat::DirectoryPrefetch;
using fat::DirectoryReader;
using fat::FatVolume;

// Waits for what the helper does, giving up (and failing) after a long while.
bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The slots a reader of the walk's own gives, up to and with the never-used one.
std::vector<std::uint8_t> slotsOf(const FatVolume& volume, std::uint32_t cluster) {
  std::vector<std::uint8_t> slots;
  DirectoryReader reader(volume, fat::DirectoryPlace{false, cluster});
  while (const std::uint8_t* slot = reader.nextSlot()) {
    slots.insert(slots.end(), slot, slot + fat::entryBytes);
    if (slot[0] == 0x00) break;
  }
  return slots;
}

struct Volume {
  std::shared_ptr<const fat::ImageSource> image;
  fat::VolumeLayout layout;
};

Volume open(const TinyVolume& tiny) {
  Volume volume;
  volume.image = std::make_shared<fat::MemoryImage>(tiny.bytes);
  std::string error;
  EXPECT_TRUE(locateFatVolume(*volume.image, 0, volume.layout, error)) << error;
  return volume;
}

TEST(DirectoryPrefetch, ReadsTheTreeInWalkOrderAndHandsOverWhatAReaderReads) {
  TinyVolume tiny;
  tiny.addDirectory(TinyVolume::rootParent, "B", 10);
  tiny.addDirectory(TinyVolume::rootParent, "A", 11);
  tiny.addDirectory(11, "A2", 13);  // stored before A1: the walk enters A1 first
  tiny.addDirectory(11, "A1", 12);
  tiny.appendEntry(12, "F.TXT", 0, 0, 5);
  tiny.addDirectory(10, "B1", 14);
  const Volume volume = open(tiny);
  const FatVolume reference(volume.image, volume.layout);

  DirectoryPrefetch prefetch(volume.image, volume.layout, {});
  prefetch.start(0, {11, 10});
  ASSERT_TRUE(eventually([&] { return prefetch.idle(); }));
  EXPECT_EQ(prefetch.read(), 5u);

  for (std::uint32_t cluster : {11u, 12u, 13u}) {
    fat::DirectoryListing listing;
    ASSERT_TRUE(prefetch.take(cluster, listing)) << cluster;
    EXPECT_EQ(listing.slots, slotsOf(reference, cluster)) << cluster;
  }
  // Going on to B1 passes B, which is dropped: the walk would read it itself.
  fat::DirectoryListing listing;
  EXPECT_TRUE(prefetch.take(14, listing));
  EXPECT_FALSE(prefetch.take(10, listing));
  EXPECT_FALSE(prefetch.take(40, listing));  // never scheduled
  EXPECT_EQ(prefetch.taken(), 4u);
}

TEST(DirectoryPrefetch, ADamagedTreeIsReadOnceAndEnds) {
  TinyVolume tiny;
  tiny.addDirectory(TinyVolume::rootParent, "A", 11);
  tiny.addDirectory(11, "A1", 12);
  tiny.addDirectory(12, "A1C", 13);
  tiny.appendEntry(12, "UP", attrDirectory, 11);  // a loop back to A
  tiny.addDirectory(TinyVolume::rootParent, "B", 10);
  tiny.appendEntry(10, "X", attrDirectory, 12);  // A1 once more, whose ".." names A
  tiny.addDirectory(10, "Y", 14);
  tiny.appendEntry(10, "Z", attrDirectory, 14);  // a second name of Y
  tiny.appendEntry(10, "W", attrDirectory, 1);   // not a data cluster
  const Volume volume = open(tiny);

  DirectoryPrefetch prefetch(volume.image, volume.layout, {});
  prefetch.start(0, {11, 10});
  ASSERT_TRUE(eventually([&] { return prefetch.idle(); }));
  // A, A1, A1C, B, X (read, not followed) and Y.
  EXPECT_EQ(prefetch.read(), 6u);
}

TEST(DirectoryPrefetch, ANestingDeeperThanAPathReachesIsNotFollowed) {
  // 200 directories, each the only subdirectory of the one before; a path reaches 129 of
  // them ("\\N" 129 times is 258 characters).
  TinyVolume tiny(300);
  tiny.addDirectory(TinyVolume::rootParent, "N", 2);
  for (std::uint32_t c = 2; c < 201; ++c) tiny.addDirectory(c, "N", c + 1);
  const Volume volume = open(tiny);
  DirectoryPrefetch::Limits limits;
  limits.directories = 1000;  // nothing is taken here
  DirectoryPrefetch prefetch(volume.image, volume.layout, limits);
  prefetch.start(0, {2});
  ASSERT_TRUE(eventually([&] { return prefetch.idle(); }));
  EXPECT_EQ(prefetch.read(), maxPathLength / 2);
}

TEST(DirectoryPrefetch, KeepsToItsWindowUntilTheWalkTakes) {
  TinyVolume tiny;
  std::vector<std::uint32_t> clusters;
  for (std::uint32_t i = 0; i < 6; ++i) {
    tiny.addDirectory(TinyVolume::rootParent, std::string("D") + std::to_string(i), 10 + i);
    clusters.push_back(10 + i);
  }
  const Volume volume = open(tiny);
  DirectoryPrefetch::Limits limits;
  limits.directories = 2;
  DirectoryPrefetch prefetch(volume.image, volume.layout, limits);
  prefetch.start(0, clusters);

  fat::DirectoryListing listing;
  ASSERT_TRUE(eventually([&] { return prefetch.read() == 2; }));
  EXPECT_TRUE(prefetch.take(10, listing));  // takes over D0 and D1
  ASSERT_TRUE(eventually([&] { return prefetch.read() == 4; }));
  EXPECT_TRUE(prefetch.take(11, listing));
  EXPECT_LE(prefetch.read(), 4u);  // the window holds D2 and D3 until the walk takes them
  EXPECT_TRUE(prefetch.take(12, listing));
  ASSERT_TRUE(eventually([&] { return prefetch.read() == 6; }));
  for (std::uint32_t cluster : {13u, 14u, 15u}) EXPECT_TRUE(prefetch.take(cluster, listing));
  EXPECT_TRUE(eventually([&] { return prefetch.idle(); }));
}

TEST(DirectoryPrefetch, SeveralHelpersReadEachDirectoryOnceAndTheWalkWaitsForThem) {
  // Four directories of three subdirectories each, two of those with one more below: read
  // side by side by four helpers in a window of three, the walk taking them in its order and
  // waiting where a helper reads them or reads them next.
  TinyVolume tiny;
  std::uint32_t next = 10;
  std::vector<std::uint32_t> top;
  std::vector<std::uint32_t> walkOrder;  // depth first, names in order
  for (int a = 0; a < 4; ++a) {
    const std::uint32_t dir = next++;
    tiny.addDirectory(TinyVolume::rootParent, std::string("D") + std::to_string(a), dir);
    top.push_back(dir);
    walkOrder.push_back(dir);
    for (int b = 0; b < 3; ++b) {
      const std::uint32_t sub = next++;
      tiny.addDirectory(dir, std::string("S") + std::to_string(b), sub);
      tiny.appendEntry(sub, "F.TXT", 0, 0, 5 + b);
      walkOrder.push_back(sub);
      if (b != 1) {
        const std::uint32_t leaf = next++;
        tiny.addDirectory(sub, "L", leaf);
        walkOrder.push_back(leaf);
      }
    }
  }
  const Volume volume = open(tiny);
  const FatVolume reference(volume.image, volume.layout);
  DirectoryPrefetch::Limits limits;
  limits.helpers = 4;
  limits.waitForHelpers = true;
  limits.directories = 3;
  DirectoryPrefetch prefetch(volume.image, volume.layout, limits);
  prefetch.start(0, top);
  for (std::uint32_t cluster : walkOrder) {
    fat::DirectoryListing listing;
    ASSERT_TRUE(prefetch.take(cluster, listing)) << cluster;
    EXPECT_EQ(listing.slots, slotsOf(reference, cluster)) << cluster;
    prefetch.recycle(std::move(listing));
  }
  ASSERT_TRUE(eventually([&] { return prefetch.idle(); }));
  EXPECT_EQ(prefetch.read(), walkOrder.size());
  EXPECT_EQ(prefetch.taken(), walkOrder.size());
  fat::DirectoryListing listing;
  EXPECT_FALSE(prefetch.take(60, listing));  // never found: no wait
}

TEST(DirectoryPrefetch, BatchesAreHandedOverInTheWalksOrderAndWhatItPassesIsDropped) {
  // Twelve directories in the root, each with one below: helpers claim four at a time. The
  // walk goes straight to the ninth, passing the first eight (some perhaps not read yet),
  // which are dropped; the rest come over in its order with exactly a reader's slots.
  TinyVolume tiny;
  std::vector<std::uint32_t> top;
  for (std::uint32_t i = 0; i < 12; ++i) {
    const std::uint32_t dir = 10 + 2 * i;
    const char name[] = {'D', static_cast<char>('A' + i), '\0'};
    tiny.addDirectory(TinyVolume::rootParent, name, dir);
    tiny.addDirectory(dir, "S", dir + 1);
    tiny.appendEntry(dir + 1, "F.TXT", 0, 0, i);
    top.push_back(dir);
  }
  const Volume volume = open(tiny);
  const FatVolume reference(volume.image, volume.layout);
  for (unsigned helpers : {1u, 3u}) {
    DirectoryPrefetch::Limits limits;
    limits.helpers = helpers;
    limits.batch = 4;
    limits.directories = 6;
    limits.waitForHelpers = true;
    DirectoryPrefetch prefetch(volume.image, volume.layout, limits);
    prefetch.start(0, top);
    const std::string what = std::to_string(helpers) + " helpers";
    fat::DirectoryListing listing;
    // The ninth and what follows it, in the walk's order.
    for (std::size_t i = 8; i < 12; ++i) {
      for (std::uint32_t cluster : {top[i], top[i] + 1}) {
        ASSERT_TRUE(prefetch.take(cluster, listing)) << what << " " << cluster;
        EXPECT_EQ(listing.slots, slotsOf(reference, cluster)) << what << " " << cluster;
        prefetch.recycle(std::move(listing));
        listing = {};
      }
    }
    // What the walk passed is gone, read or not: it reads that itself.
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_FALSE(prefetch.take(top[i], listing)) << what << " " << top[i];
    }
    ASSERT_TRUE(eventually([&] { return prefetch.idle(); })) << what;
    EXPECT_EQ(prefetch.taken(), 8u) << what;
    EXPECT_LE(prefetch.read(), 24u) << what;
  }
}

TEST(DirectoryPrefetch, AWalkOfAnImageFileReadsAheadAndSeesTheSame) {
  TinyVolume tiny;
  // Stored in name order, the order in which the walk below (and the helper) goes.
  tiny.addDirectory(TinyVolume::rootParent, "BIN", 13);
  tiny.appendEntry(13, "RUN.EXE", 0, 0, 1234);
  tiny.addDirectory(TinyVolume::rootParent, "SRC", 10);
  tiny.addDirectory(10, "DOC", 12);
  tiny.addDirectory(10, "LIB", 11);
  tiny.appendEntry(11, "X.C", 0, 0, 700);
  ScratchDirectory scratch;
  writeFileBytes(scratch.path("disk.img"), tiny.bytes);

  std::string error;
  auto plain = openImageFile(scratch.path("disk.img").string(), 0, error);
  auto ahead = openImageFile(scratch.path("disk.img").string(), 0, error);
  ASSERT_NE(ahead, nullptr) << error;
  ASSERT_NE(plain, nullptr) << error;
  // Started as the services start every drive's: one helper whenever any is allowed.
  ahead->startReadAhead(DriveBackend::ReadAheadAllowance{3});
  plain->startReadAhead(DriveBackend::ReadAheadAllowance{0});
  auto& drive = dynamic_cast<fat::FatDrive&>(*ahead);
  // The root's search starts the helper; once it has read the tree, the walk takes it all.
  searchAll(drive, "\\");
  searchAll(*plain, "\\");
  EXPECT_EQ(dynamic_cast<fat::FatDrive&>(*plain).readAhead(), nullptr);
  ASSERT_NE(drive.readAhead(), nullptr);
  ASSERT_TRUE(eventually([&] { return drive.readAhead()->idle(); }));
  EXPECT_EQ(driveInventory(drive), driveInventory(*plain));
  EXPECT_EQ(drive.readAhead()->taken(), 4u);
}

// A FAT image with a tree of 48 directories, converted by qemu-img with options; false
// (the test skipped) without the tools.
bool makeCompressedImage(const ScratchDirectory& scratch, const std::string& options,
                         std::filesystem::path& image) {
  std::vector<ImageItem> items;
  for (int a = 0; a < 6; ++a) {
    const std::string top = std::string("T") + std::to_string(a);
    items.push_back(directoryItem(top));
    for (int b = 0; b < 7; ++b) {
      const std::string sub = top + "/S" + std::to_string(b);
      items.push_back(directoryItem(sub));
      items.push_back(fileItem(sub + "/F" + std::to_string(b) + ".TXT", 100 + a * 10 + b));
    }
  }
  const auto raw = scratch.path("raw.img");
  std::filesystem::remove(raw);
  std::string output;
  if (runShell("mkfs.fat -C -n TREE " + quoted(raw.string()) + " 8192", &output) != 0) {
    ADD_FAILURE() << output;
    return false;
  }
  populateImage(scratch, raw, items);
  image = scratch.path("tree.disk");
  std::filesystem::remove(image);
  if (runShell("qemu-img convert -q -f raw " + options + " " + quoted(raw.string()) + " " +
                   quoted(image.string()),
               &output) != 0) {
    ADD_FAILURE() << output;
    return false;
  }
  return true;
}

TEST(DirectoryPrefetch, ACompressedImageIsReadAheadOnSeveralHelpersAndSeesTheSame) {
  SKIP_WITHOUT_IMAGE_TOOLS();
  if (runShell("command -v qemu-img >/dev/null") != 0) GTEST_SKIP() << "qemu-img not installed";
  ScratchDirectory scratch;
  for (const char* options : {"-O qcow2 -c", "-O vmdk -o subformat=streamOptimized"}) {
    SCOPED_TRACE(options);
    std::filesystem::path image;
    if (!makeCompressedImage(scratch, options, image)) return;
    std::string error;
    auto plain = openImageFile(image.string(), 0, error);
    ASSERT_NE(plain, nullptr) << error;
    const std::vector<std::string> expected = driveInventory(*plain);
    ASSERT_EQ(expected.size(), 90u);  // 48 directories, 42 files

    // The whole walk, the helpers reading side by side ahead of it (this walk goes in the
    // order the entries are stored in, which mcopy does not keep to names: the helpers go
    // the program's way, so the walk reads some directories itself).
    auto ahead = openImageFile(image.string(), 0, error);
    ASSERT_NE(ahead, nullptr) << error;
    ahead->startReadAhead(DriveBackend::ReadAheadAllowance{8});
    EXPECT_EQ(driveInventory(*ahead), expected);
    auto& drive = dynamic_cast<fat::FatDrive&>(*ahead);
    ASSERT_NE(drive.readAhead(), nullptr);
    EXPECT_GT(drive.readAhead()->taken(), 0u);

    // Stopped mid-walk, with helpers reading: the drive goes on alone and sees the same.
    auto stopped = openImageFile(image.string(), 0, error);
    ASSERT_NE(stopped, nullptr) << error;
    stopped->startReadAhead(DriveBackend::ReadAheadAllowance{8});
    searchAll(*stopped, "\\");
    searchAll(*stopped, "\\T0");
    stopped->stopReadAhead();
    EXPECT_EQ(driveInventory(*stopped), expected);
    // And ended mid-walk: the helpers stop with the drive.
    auto ended = openImageFile(image.string(), 0, error);
    ASSERT_NE(ended, nullptr) << error;
    ended->startReadAhead(DriveBackend::ReadAheadAllowance{8});
    searchAll(*ended, "\\");
    searchAll(*ended, "\\T0");
    ended.reset();

    // The disk without the second half of its file: grains that cannot be read are
    // directories that cannot be read, read ahead or not.
    const std::vector<std::uint8_t> whole = readFileBytes(image);
    const auto cut = scratch.path("cut.disk");
    writeFileBytes(cut, std::vector<std::uint8_t>(whole.begin(), whole.begin() + whole.size() / 2));
    auto cutPlain = openImageFile(cut.string(), 0, error);
    if (cutPlain == nullptr) continue;  // refused as a whole (its tables lie in the lost half)
    const std::vector<std::string> damaged = driveInventory(*cutPlain);
    EXPECT_LT(damaged.size(), expected.size());
    auto cutAhead = openImageFile(cut.string(), 0, error);
    ASSERT_NE(cutAhead, nullptr) << error;
    cutAhead->startReadAhead(DriveBackend::ReadAheadAllowance{8});
    EXPECT_EQ(driveInventory(*cutAhead), damaged);
  }
}

}  // namespace
}  // namespace kestan::testing
