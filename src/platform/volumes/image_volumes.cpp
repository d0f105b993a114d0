#include "platform/volumes/image_volumes.h"

#include "platform/image/container.h"
#include "platform/image/volume_search.h"

// Each registered file system's descriptor, declared from the list that the build writes.
#define KESTAN_FILE_SYSTEM(name)         \
  namespace kestan::name {               \
  const image::FileSystem& fileSystem(); \
  }
#include "platform/volumes/file_system_list.h"
#undef KESTAN_FILE_SYSTEM

namespace kestan {

std::vector<const image::FileSystem*> registeredFileSystems() {
  return {
#define KESTAN_FILE_SYSTEM(name) &name::fileSystem(),
#include "platform/volumes/file_system_list.h"
#undef KESTAN_FILE_SYSTEM
  };
}

namespace {

std::unique_ptr<DriveBackend> openDiskVolume(std::shared_ptr<const image::ImageSource> disk,
                                             int partition, std::string& error) {
  if (disk == nullptr) return nullptr;
  image::FoundVolume found;
  if (!image::findVolume(*disk, partition, registeredFileSystems(), found, error)) return nullptr;
  return found.fileSystem->open(std::move(disk), found.range, error);
}

}  // namespace

std::unique_ptr<DriveBackend> openImageVolume(std::shared_ptr<const image::ImageSource> file,
                                              const std::string& path,
                                              const image::FileOpener& open, int partition,
                                              std::string& error) {
  return openDiskVolume(image::openContainer(std::move(file), path, open, error), partition, error);
}

std::unique_ptr<DriveBackend> openImageVolume(std::shared_ptr<const image::ImageSource> file,
                                              int partition, std::string& error) {
  return openDiskVolume(image::openContainer(std::move(file), error), partition, error);
}

std::unique_ptr<DriveBackend> openImageBytes(std::span<const std::uint8_t> bytes, int partition,
                                             std::string& error) {
  return openImageVolume(std::make_shared<image::MemoryImage>(bytes), partition, error);
}

}  // namespace kestan
