/*
 * Reads the volume descriptors for the boot catalog's sector, checks the catalog's first 32-byte
 * entry, and turns the second into a window on the same image. Catalog and boot image positions
 * count from the volume's offset, while the finished source counts from its own first byte. That
 * source shares ownership of the image, so it stays readable after the caller lets go of its
 * pointer.
 */
#include "platform/iso9660/el_torito.h"

#include <algorithm>
#include <utility>

#include "platform/iso9660/iso_volume.h"

namespace kestan::iso9660 {

namespace {

using image::read16;
using image::read32;

// Bytes [offset, offset + length) of another image.
class SliceSource final : public image::FileSource {
 public:
  SliceSource(std::shared_ptr<const ImageSource> image, std::uint64_t offset, std::uint64_t length)
      : FileSource(length), image_(std::move(image)), offset_(offset) {}

 private:
  // Only shifts the position: in a slice that begins at 40960, a read at 512 goes to 41472 of the
  // image.
  std::size_t readAt(std::uint64_t offset, std::size_t count, std::uint8_t* out) const override {
    return image_->readInto(offset_ + offset, count, out);
  }

  std::shared_ptr<const ImageSource> image_;
  std::uint64_t offset_;
};

std::shared_ptr<const ImageSource> refuse(std::string& error, const char* why) {
  error = why;
  return nullptr;
}

}  // namespace

std::shared_ptr<const ImageSource> openBootImage(std::shared_ptr<const ImageSource> image,
                                                 std::uint64_t offset, std::uint64_t length,
                                                 std::string& error) {
  if (image == nullptr) return refuse(error, "no image");
  // An offset at or past the image's end gives length 0 instead of a wrapped difference.
  length = std::min(length, image->size() > offset ? image->size() - offset : 0);
  std::shared_ptr<const ImageSource> source = std::move(image);
  VolumeInfo info;
  if (!readVolumeDescriptors(*source, offset, length, info, error)) return nullptr;
  if (!info.bootRecord) return refuse(error, "the CD image has no boot catalog");

  const std::uint64_t catalog = std::uint64_t{info.bootCatalogSector} * sectorBytes;
  std::uint8_t entries[64];
  // Order matters: catalog > length is ruled out first, so length - catalog cannot wrap.
  if (catalog > length || length - catalog < sizeof entries ||
      source->readInto(offset + catalog, sizeof entries, entries) != sizeof entries) {
    return refuse(error, "the boot catalog lies outside the image");
  }
  // The validation entry: header 1, key bytes 0x55 0xAA, and its 16-bit words summing to 0.
  std::uint16_t sum = 0;
  for (int i = 0; i < 32; i += 2) sum = static_cast<std::uint16_t>(sum + read16(entries + i));
  if (entries[0] != 1 || entries[30] != 0x55 || entries[31] != 0xAA || sum != 0) {
    return refuse(error, "the boot catalog's validation entry is damaged");
  }
  const std::uint8_t* initial = entries + 32;
  // Widened before multiplying, so a large sector number cannot overflow 32 bits. Sector 100 gives
  // byte 204800.
  const std::uint64_t start = std::uint64_t{read32(initial + 8)} * sectorBytes;
  std::uint64_t size = 0;
  switch (initial[1] & 0x0F) {
    case 1:
      size = 1228800;
      break;
    case 2:
      size = 1474560;
      break;
    case 3:
      size = 2949120;
      break;
    case 4:
      size = start < length ? length - start : 0;
      break;
    default:
      return refuse(error, "the CD's boot image emulates no floppy or hard disk");
  }
  // With start below length the subtraction is sound. A 1474560-byte floppy at 204800 needs a
  // volume of at least 1679360 bytes.
  if (start >= length || size == 0 || size > length - start) {
    return refuse(error, "the boot image lies outside the image");
  }
  return std::make_shared<SliceSource>(std::move(source), offset + start, size);
}

}  // namespace kestan::iso9660
