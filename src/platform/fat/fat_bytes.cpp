// Opening a FAT volume from any image source: the part of the image openers that every machine
// shares.
#include "platform/fat/fat_drive.h"
#include "platform/fat/fat_image.h"
#include "platform/fat/fat_volume.h"

namespace kestan {

namespace fat {

std::unique_ptr<DriveBackend> openFatSource(std::shared_ptr<const ImageSource> image, int partition,
                                            std::string& error) {
  VolumeLayout layout;
  if (!locateVolume(*image, partition, layout, error)) return nullptr;
  FatVolume volume(std::move(image), layout);
  if (!volume.fatLoaded()) {
    error = "the FAT cannot be read";
    return nullptr;
  }
  return std::make_unique<FatDrive>(std::move(volume));
}

}  // namespace fat

std::unique_ptr<DriveBackend> openFatStorage(std::span<const std::uint8_t> bytes, int partition,
                                             std::string& error,
                                             std::shared_ptr<const void> storage) {
  return fat::openFatSource(std::make_shared<fat::MemoryImage>(bytes, std::move(storage)),
                            partition, error);
}

std::unique_ptr<DriveBackend> openFatBytes(std::span<const std::uint8_t> bytes, int partition,
                                           std::string& error) {
  return openFatStorage(bytes, partition, error, nullptr);
}

void splitPartitionSuffix(const std::string& text, std::string& imagePath, int& partition) {
  const std::size_t n = text.size();
  if (n >= 3 && text[n - 2] == '@' && text[n - 1] >= '0' && text[n - 1] <= '4') {
    imagePath = text.substr(0, n - 2);
    partition = text[n - 1] - '0';
    return;
  }
  imagePath = text;
  partition = 0;
}

}  // namespace kestan
