// A raw CD image (a ".bin" of 2,352-byte sectors, as a disc's data track is read whole) seen as
// the 2,048 bytes of user data of each sector, which is what a file system on the disc holds.
// A raw sector starts with a 12-byte sync pattern and a 4-byte header whose last byte is the
// mode: mode 1 keeps its user data after the header, mode 2 form 1 (XA) after a further 8-byte
// subheader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/image/image_source.h"

namespace kestan::iso9660 {

inline constexpr std::size_t rawSectorBytes = 2352;
inline constexpr std::size_t userSectorBytes = 2048;

// Where the user data of the raw sectors of bytes [offset, offset + length) of image lies in
// each sector: 16 for mode 1, 24 for mode 2 form 1, or 0 when its sector 16 (where a volume's
// first descriptor lies) is no raw sector of either mode.
std::size_t rawUserDataOffset(const image::ImageSource& image, std::uint64_t offset,
                              std::uint64_t length);

// The user data of the raw sectors of bytes [offset, offset + length) of image, userOffset
// (from rawUserDataOffset) into each: a whole sector of user data for each whole raw sector.
// Every sector is taken to have the mode of the first.
class RawCdSource final : public image::FileSource {
 public:
  RawCdSource(std::shared_ptr<const image::ImageSource> image, std::uint64_t offset,
              std::uint64_t length, std::size_t userOffset);

 private:
  std::size_t readAt(std::uint64_t offset, std::size_t count, std::uint8_t* out) const override;

  std::shared_ptr<const image::ImageSource> image_;
  std::uint64_t offset_;
  std::size_t userOffset_;
};

}  // namespace kestan::iso9660
