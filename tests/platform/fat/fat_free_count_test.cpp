// The free clusters of an image read from a file, counted on a thread of their own while the
// walk runs, are the count the drive takes on its own thread: on a sound FAT, on one with an
// unreadable sector part way through, and when the read-ahead is stopped mid-count.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fat_test_images.h"
#include "platform/dos_services.h"
#include "platform/fat/fat_drive.h"
#include "platform/image/faulty_source.h"
#include "platform/volumes/image_volumes.h"

namespace kestan::testing {
namespace {

std::unique_ptr<DriveBackend> openSource(const std::shared_ptr<const image::ImageSource>& source) {
  std::string error;
  auto drive = openImageVolume(source, 0, error);
  EXPECT_NE(drive, nullptr) << error;
  return drive;
}

// A query that leaves the count for later, then the later query: the free count.
std::uint64_t countLater(DriveBackend& drive, bool walkBetween, bool& wasPending) {
  DiskSpace first;
  first.freeCountLater = true;
  EXPECT_EQ(drive.getDiskFree(first), 0);
  wasPending = first.freeCountPending;
  if (walkBetween) walkDrive(drive, [](const std::string&, const FoundEntry&) {});
  if (!first.freeCountPending) return first.freeClusters;
  DiskSpace second;
  EXPECT_EQ(drive.getDiskFree(second), 0);
  EXPECT_FALSE(second.freeCountPending);
  EXPECT_EQ(second.totalClusters, first.totalClusters);
  return second.freeClusters;
}

TEST(FatFreeCount, CountedBesideTheWalkAsTheDriveCountsItDamageAndStopsToo) {
  SKIP_WITHOUT_IMAGE_TOOLS();
  ScratchDirectory scratch;
  const auto imagePath = scratch.path("free.img");
  // FAT32 of one-sector clusters: a FAT of several pieces.
  ASSERT_EQ(runShell("mkfs.fat -C -F 32 -s 1 " + quoted(imagePath.string()) + " 40960 >/dev/null"),
            0);
  populateImage(scratch, imagePath,
                {directoryItem("SUB"), fileItem("SUB/A.DAT", 300000), fileItem("B.DAT", 70000),
                 directoryItem("SUB/DEEP"), fileItem("SUB/DEEP/C.DAT", 5000)});
  const std::vector<std::uint8_t> bytes = readFileBytes(imagePath);
  auto memory = std::make_shared<image::MemoryImage>(bytes);
  fat::VolumeLayout layout;
  std::string error;
  ASSERT_TRUE(locateFatVolume(*memory, 0, layout, error)) << error;
  // Past the second piece of the FAT the count reads (three quarters of a 64 KiB block).
  const std::uint64_t faultAt = layout.fatOffset + 3 * 48 * 1024 + 100;
  ASSERT_LT(faultAt, layout.fatOffset + layout.fatBytes);

  std::uint64_t sound = 0;
  for (FaultySource::Fault fault : {FaultySource::Fault::ShortRead, FaultySource::Fault::Failure}) {
    for (bool damaged : {false, true}) {
      const std::string what = std::string(damaged ? "damaged" : "sound") +
                               (fault == FaultySource::Fault::Failure ? ", failure" : ", short");
      const auto source = std::make_shared<FaultySource>(
          memory, damaged ? layout.volumeOffset + faultAt : memory->size() + 1, fault);
      // The drive's own count, on the walk's thread.
      auto plain = openSource(source);
      ASSERT_NE(plain, nullptr);
      DiskSpace own;
      ASSERT_EQ(plain->getDiskFree(own), 0);
      EXPECT_FALSE(own.freeCountPending);
      if (!damaged) {
        sound = own.freeClusters;
      } else {
        EXPECT_LT(own.freeClusters, sound) << what;
      }

      // Counted on a helper while the drive is walked.
      auto walked = openSource(source);
      ASSERT_NE(walked, nullptr);
      walked->startReadAhead(DriveBackend::ReadAheadAllowance{2});
      bool pending = false;
      EXPECT_EQ(countLater(*walked, true, pending), own.freeClusters) << what;
      EXPECT_TRUE(pending) << what;

      // The read-ahead stopped at once, the count with it: a later query counts again.
      auto stopped = openSource(source);
      ASSERT_NE(stopped, nullptr);
      stopped->startReadAhead(DriveBackend::ReadAheadAllowance{2});
      DiskSpace first;
      first.freeCountLater = true;
      ASSERT_EQ(stopped->getDiskFree(first), 0);
      EXPECT_TRUE(first.freeCountPending);
      stopped->stopReadAhead();
      DiskSpace second;
      ASSERT_EQ(stopped->getDiskFree(second), 0);
      EXPECT_EQ(second.freeClusters, own.freeClusters) << what;

      // A drive closed while it counts stops the count and waits for it.
      auto closed = openSource(source);
      ASSERT_NE(closed, nullptr);
      closed->startReadAhead(DriveBackend::ReadAheadAllowance{2});
      DiskSpace left;
      left.freeCountLater = true;
      ASSERT_EQ(closed->getDiskFree(left), 0);
      closed.reset();
    }
  }
  // Without read-ahead the count is never left for later.
  auto alone = openSource(std::make_shared<FaultySource>(memory, memory->size() + 1));
  ASSERT_NE(alone, nullptr);
  bool pending = true;
  EXPECT_EQ(countLater(*alone, false, pending), sound);
  EXPECT_FALSE(pending);
}

}  // namespace
}  // namespace kestan::testing
