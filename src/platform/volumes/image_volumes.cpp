/*
 * Turns an image source into a drive by unwrapping its container, finding a volume on the disk
 * inside and letting that volume's file system open it. The public overloads differ only in how
 * they reach the container step, and all end in openDiskVolume. Ownership of the source moves down
 * the chain, and a failing step returns null.
 */
#include "platform/volumes/image_volumes.h"

#include "platform/image/container.h"
#include "platform/image/volume_search.h"
#include "platform/partition_number.h"

// Each registered file system's descriptor, declared from the list that the build writes.
#define KESTAN_FILE_SYSTEM(name)         \
  namespace kestan::name {               \
  const image::FileSystem& fileSystem(); \
  }
#include "platform/volumes/file_system_list.h"
#undef KESTAN_FILE_SYSTEM

namespace kestan {

std::vector<const image::FileSystem*> registeredFileSystems() {
  // The list that declared the functions above is expanded again here, so its order becomes the
  // order of the vector.
  return {
#define KESTAN_FILE_SYSTEM(name) &name::fileSystem(),
#include "platform/volumes/file_system_list.h"
#undef KESTAN_FILE_SYSTEM
  };
}

// The default localClock of the open functions; it reports success for every input.
bool universalFields(std::int64_t seconds, LocalFields& fields) {
  fields = civilFields(seconds);
  return true;
}

namespace {

// Steps 2 and 3 over a disk (the container's, or a boot image inside a volume).
std::unique_ptr<DriveBackend> openDiskVolume(std::shared_ptr<const image::ImageSource> disk,
                                             int partition, LocalProbe localClock,
                                             std::string& error) {
  const std::vector<const image::FileSystem*> fileSystems = registeredFileSystems();
  image::FoundVolume found;
  if (partition == bootImagePartition) {
    // The boot image of the image's own volume, found as a drive without a number would be,
    // is a disk of its own: its bare volume, or its first usable partition.
    if (!image::findVolume(*disk, 0, fileSystems, found, error)) return nullptr;
    // bootImage is an optional entry of the descriptor, so it is tested before the call.
    if (found.fileSystem->bootImage == nullptr) {
      error = std::string("boot image: a ") + found.fileSystem->name + " volume has none";
      return nullptr;
    }
    // The disk can be given away here because findVolume is done with it and found keeps the
    // range.
    std::shared_ptr<const image::ImageSource> boot =
        found.fileSystem->bootImage(std::move(disk), found.range, error);
    // Passing partition 0 rather than bootImagePartition makes the nested call take the ordinary
    // path, so the recursion goes one level deep.
    std::unique_ptr<DriveBackend> drive =
        boot == nullptr ? nullptr : openDiskVolume(std::move(boot), 0, localClock, error);
    // Covers both a boot image that could not be produced and one without a usable volume, as each
    // leaves drive null. The prefix tells the reader that the reason concerns the boot image, not
    // the outer disk.
    if (drive == nullptr) error = "boot image: " + error;
    return drive;
  }
  if (!image::findVolume(*disk, partition, fileSystems, found, error)) return nullptr;
  return found.fileSystem->open(std::move(disk), found.range, localClock, error);
}

}  // namespace

std::unique_ptr<DriveBackend> openImageVolume(std::shared_ptr<const image::ImageSource> file,
                                              const std::string& path,
                                              const image::FileOpener& open, int partition,
                                              std::string& error, LocalProbe localClock) {
  // file is moved into the container step, so from here on only disk may be used.
  std::shared_ptr<const image::ImageSource> disk =
      image::openContainer(std::move(file), path, open, error);
  if (disk == nullptr) return nullptr;
  return openDiskVolume(std::move(disk), partition, localClock, error);
}

std::unique_ptr<DriveBackend> openImageVolume(std::shared_ptr<const image::ImageSource> file,
                                              int partition, std::string& error,
                                              LocalProbe localClock) {
  std::shared_ptr<const image::ImageSource> disk = image::openContainer(std::move(file), error);
  if (disk == nullptr) return nullptr;
  return openDiskVolume(std::move(disk), partition, localClock, error);
}

std::unique_ptr<DriveBackend> openImageBytes(std::span<const std::uint8_t> bytes, int partition,
                                             std::string& error, LocalProbe localClock) {
  // Only the span is handed to MemoryImage; the overload without a path is used because bytes in
  // memory have no files beside them.
  return openImageVolume(std::make_shared<image::MemoryImage>(bytes), partition, error, localClock);
}

}  // namespace kestan
