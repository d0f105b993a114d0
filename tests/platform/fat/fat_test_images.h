// Helpers for the FAT image tests: images built byte by byte in memory, images made with
// mkfs.fat and mtools in a scratch directory, and searches and walks over a drive backend.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/drive_backend.h"
#include "platform/fat/boot_sector.h"
#include "platform/image/image_source.h"
#include "support/example_tree.h"

namespace kestan::testing {

// ---- Images built in memory ---------------------------------------------------------------------

// The layout of the FAT volume that partition of image names, found as the image pipeline
// finds it with FAT as the only file system; false with the reason in error.
bool locateFatVolume(const image::ImageSource& image, int partition, fat::VolumeLayout& layout,
                     std::string& error);
bool locateFatVolume(std::span<const std::uint8_t> image, int partition, fat::VolumeLayout& layout,
                     std::string& error);

// The 11-byte stored form of an 8.3 name: "A.TXT" gives "A       TXT".
std::string storedName(const std::string& name);

// A small FAT12 volume: 512-byte sectors, one sector per cluster, one reserved sector, two
// FATs of one sector, a 16-slot root directory and 60 data clusters (2 to 61) unless
// totalSectors says otherwise. Clusters, entries and boot sector fields can be written at
// will to build damaged volumes.
class TinyVolume {
 public:
  static constexpr std::uint32_t rootParent = 0;  // the "cluster" of the root, for adders

  explicit TinyVolume(std::uint32_t totalSectors = 64);

  std::vector<std::uint8_t> bytes;

  std::uint32_t clusterCount() const;
  // Writes a FAT12 value into both FATs.
  void setFat(std::uint32_t cluster, std::uint32_t value);
  // Links clusters into a chain ending with an end mark.
  void chain(const std::vector<std::uint32_t>& clusters);
  std::uint8_t* rootSlot(int index);
  std::uint8_t* clusterSlot(std::uint32_t cluster, int index);
  static void writeEntry(std::uint8_t* slot, const std::string& stored11, std::uint8_t attributes,
                         std::uint32_t firstCluster, std::uint32_t size = 0, std::uint16_t date = 0,
                         std::uint16_t time = 0);

  // Appends an entry to a directory (parent: rootParent or the directory's first cluster),
  // in its next free slot of the first cluster.
  std::uint8_t* appendEntry(std::uint32_t parent, const std::string& name, std::uint8_t attributes,
                            std::uint32_t firstCluster, std::uint32_t size = 0,
                            std::uint16_t date = 0);
  // A subdirectory with its "." and ".." entries and a one-cluster chain.
  void addDirectory(std::uint32_t parent, const std::string& name, std::uint32_t cluster,
                    std::uint8_t extraAttributes = 0);

  void set16(std::size_t offset, std::uint16_t value);
  void set32(std::size_t offset, std::uint32_t value);

 private:
  std::map<std::uint32_t, int> nextSlot_;
};

// ---- Images made with the tools -----------------------------------------------------------------

// Whether mkfs.fat, fsck.fat and the mtools commands the tests use can be run.
bool haveImageTools();

#define SKIP_WITHOUT_IMAGE_TOOLS() \
  if (!::kestan::testing::haveImageTools()) GTEST_SKIP() << "mkfs.fat or mtools not installed"

// Runs a shell command with the system tool folders on the path, MTOOLS_SKIP_CHECK=1 and TZ=UTC;
// returns its exit status and, when output is given, its standard output and error.
int runShell(const std::string& command, std::string* output = nullptr);
// text quoted for the shell.
inline std::string quoted(const std::string& text) {
  return shellQuote(text);
}

// A scratch directory, removed with everything in it when the object goes.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  std::filesystem::path path(const std::string& name) const { return root_ / name; }

 private:
  std::filesystem::path root_;
};

std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path);
void writeFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// A file or directory to put on an image: its path on the image ("SUB/A.TXT", or a long name),
// whether it is a directory, a file's size and modification time (UTC, "YYYY-MM-DD HH:MM"),
// and mattrib flags ("+h +s").
struct ImageItem {
  std::string imagePath;
  bool directory = false;
  std::size_t size = 0;
  std::string modified = "2000-01-01 12:00";
  std::string attributeFlags;
};

ImageItem directoryItem(const std::string& imagePath, const std::string& attributeFlags = "");
ImageItem fileItem(const std::string& imagePath, std::size_t size,
                   const std::string& modified = "2000-01-01 12:00",
                   const std::string& attributeFlags = "");

// Builds the items as a host tree in scratch (directories before what they hold), copies it
// onto image with mcopy -s -m, and sets the flags with mattrib. Fails the test on a tool
// error.
void populateImage(const ScratchDirectory& scratch, const std::filesystem::path& image,
                   const std::vector<ImageItem>& items);

// Used and total clusters as fsck.fat -n reports them ("N files, used/total clusters").
bool fsckClusters(const std::filesystem::path& image, std::uint64_t& used, std::uint64_t& total,
                  std::string* report = nullptr);

// ---- Searches -----------------------------------------------------------------------------------

std::vector<FoundEntry> searchAll(DriveBackend& drive, const std::string& directory,
                                  const std::string& pattern = "*.*",
                                  std::uint8_t mask = attrHidden | attrSystem | attrDirectory);
std::vector<std::string> namesOf(const std::vector<FoundEntry>& entries);

// Walks the whole drive depth-first as the directory walker does: a directory's entries are
// all read before its subdirectories are entered, "." and ".." are not entered, and no path
// grows beyond the longest DOS path. visit sees each directory (from the root, ending with a
// backslash) and each of its entries. At most directoryLimit directories are searched, so that
// a fault shows as a failure instead of a hang.
void walkDrive(DriveBackend& drive,
               const std::function<void(const std::string& directory, const FoundEntry&)>& visit,
               std::size_t directoryLimit = 100000);

// Every file and directory of the drive below the root, sorted, one line each: a file as
// "\PATH\NAME size date attributes" (date and attributes in hex), a directory as
// "\PATH\NAME dir attributes".
std::vector<std::string> driveInventory(DriveBackend& drive);

}  // namespace kestan::testing
