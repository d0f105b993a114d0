#include "platform/iso9660/raw_cd.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestan::iso9660 {

namespace {

constexpr std::uint8_t syncPattern[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

}  // namespace

std::size_t rawUserDataOffset(const image::ImageSource& image, std::uint64_t offset,
                              std::uint64_t length) {
  // Sector 16, where the first volume descriptor lies, tells the mode of the data track.
  constexpr std::uint64_t at = 16 * rawSectorBytes;
  if (length < at + rawSectorBytes) return 0;
  std::uint8_t head[24];
  if (image.readInto(offset + at, sizeof head, head) != sizeof head) return 0;
  if (std::memcmp(head, syncPattern, sizeof syncPattern) != 0) return 0;
  const std::uint8_t mode = head[15];
  if (mode == 1) return 16;
  // Form 1 has bit 5 of the submode clear; the subheader is written twice.
  if (mode == 2 && (head[18] & 0x20) == 0 && std::memcmp(head + 16, head + 20, 4) == 0) return 24;
  return 0;
}

RawCdSource::RawCdSource(std::shared_ptr<const image::ImageSource> image, std::uint64_t offset,
                         std::uint64_t length, std::size_t userOffset)
    : FileSource(length / rawSectorBytes * userSectorBytes),
      image_(std::move(image)),
      offset_(offset),
      userOffset_(userOffset) {}

std::size_t RawCdSource::readAt(std::uint64_t offset, std::size_t count, std::uint8_t* out) const {
  // One sector's user data at a time: the loop of FileSource asks again for the rest.
  const std::uint64_t sector = offset / userSectorBytes;
  const std::size_t within = static_cast<std::size_t>(offset % userSectorBytes);
  const std::size_t n = std::min(count, userSectorBytes - within);
  return image_->readInto(offset_ + sector * rawSectorBytes + userOffset_ + within, n, out);
}

}  // namespace kestan::iso9660
