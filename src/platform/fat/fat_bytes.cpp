// Opening a FAT volume from any image source: the part of the image openers that every machine
// shares.
#include "platform/fat/fat_drive.h"
#include "platform/fat/fat_image.h"
#include "platform/fat/fat_volume.h"
#include "platform/image/partition_table.h"

namespace kestan {

namespace fat {

// Turns a disk image into a drive: the byte-based openers wrap their span in a MemoryImage and end
// in openFatSource, which locates the volume, builds a FatVolume and moves it into a FatDrive. A
// failed step returns null. splitPartitionSuffix works apart from them, on text alone.
std::unique_ptr<DriveBackend> openFatSource(std::shared_ptr<const ImageSource> image, int partition,
                                            std::string& error) {
  VolumeLayout layout;
  if (!locateVolume(*image, partition, layout, error)) return nullptr;
  // Moving image empties the pointer, so locateVolume has to read through it first.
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

// Every early return leaves the whole text as the path and partition 0.
void splitPartitionSuffix(const std::string& text, std::string& imagePath, int& partition) {
  imagePath = text;
  partition = 0;
  const std::size_t at = text.rfind('@');
  // At most three characters may follow the '@', so number stays within 999 and cannot overflow.
  if (at == std::string::npos || at == 0 || at + 1 == text.size() || text.size() - at > 4) return;
  int number = 0;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return;
    number = number * 10 + (text[i] - '0');
  }
  // A lone "@0" passes and is cut off, giving partition 0.
  if (text[at + 1] == '0' && text.size() - at > 2) return;  // "@01" is not a number given
  if (number > image::maxPartitionNumber) return;
  imagePath = text.substr(0, at);
  partition = number;
}

}  // namespace kestan
