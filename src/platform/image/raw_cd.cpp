// A raw CD image (a ".bin" of 2,352-byte sectors, as a disc's data track is read whole) as a
// container: its shim shows the 2,048 bytes of user data of each sector, which is what a file
// system on the disc holds, so the volume search and the file systems read it as a CD image of
// 2,048-byte sectors. A raw sector starts with a 12-byte sync pattern and a 4-byte header whose
// last byte is the mode: mode 1 keeps its user data after the header, mode 2 form 1 (XA) after
// a further 8-byte subheader.
//
// The file is recognised by sector 16 (where a CD's first volume descriptor lies), a raw sector
// of either mode, and sector 0 starting with the sync pattern too. A FAT volume starts with a
// jump, and a partition table's sector with boot code or zeros, never with the sync pattern.
#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/image/container.h"

namespace kestan::image {

namespace {

constexpr std::size_t rawSectorBytes = 2352;
constexpr std::size_t userSectorBytes = 2048;

constexpr std::uint8_t syncPattern[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

bool startsWithSync(const std::uint8_t* head) {
  return std::memcmp(head, syncPattern, sizeof syncPattern) == 0;
}

// Where the user data of raw sector sector of file lies within it: 16 for mode 1, 24 for mode 2
// form 1, or 0 when the sector is no raw sector of either mode.
std::size_t userDataOffset(const ImageSource& file, std::uint64_t sector) {
  const std::uint64_t at = sector * rawSectorBytes;
  if (file.size() < at + rawSectorBytes) return 0;
  std::uint8_t head[24];
  if (file.readInto(at, sizeof head, head) != sizeof head) return 0;
  if (!startsWithSync(head)) return 0;
  const std::uint8_t mode = head[15];
  if (mode == 1) return 16;
  // Form 1 has bit 5 of the submode clear; the subheader is written twice.
  if (mode == 2 && (head[18] & 0x20) == 0 && std::memcmp(head + 16, head + 20, 4) == 0) return 24;
  return 0;
}

// The user data of each whole raw sector of the file, every sector taken to have the mode of
// sector 16. Reads go straight to the file's own source, so reads from several threads at once
// are as safe as the file's.
class RawCdSource final : public FileSource {
 public:
  RawCdSource(std::shared_ptr<const ImageSource> file, std::size_t userOffset)
      : FileSource(file->size() / rawSectorBytes * userSectorBytes),
        file_(std::move(file)),
        userOffset_(userOffset) {}

 private:
  std::size_t readAt(std::uint64_t offset, std::size_t count, std::uint8_t* out) const override {
    // One sector's user data at a time: the loop of FileSource asks again for the rest.
    const std::uint64_t sector = offset / userSectorBytes;
    const std::size_t within = static_cast<std::size_t>(offset % userSectorBytes);
    const std::size_t n = std::min(count, userSectorBytes - within);
    return file_->readInto(sector * rawSectorBytes + userOffset_ + within, n, out);
  }

  std::shared_ptr<const ImageSource> file_;
  std::size_t userOffset_;
};

bool recognise(const ImageSource& file) {
  std::uint8_t head[sizeof syncPattern];
  return userDataOffset(file, 16) != 0 && file.readInto(0, sizeof head, head) == sizeof head &&
         startsWithSync(head);
}

std::shared_ptr<const ImageSource> open(std::shared_ptr<const ImageSource> file,
                                        const std::string& /*path*/, ChainState& /*chain*/,
                                        std::string& error) {
  const std::size_t userOffset = userDataOffset(*file, 16);
  if (userOffset == 0) {
    error = "the raw CD image's sector 16 cannot be read";
    return nullptr;
  }
  return std::make_shared<RawCdSource>(std::move(file), userOffset);
}

constexpr ContainerFormat rawCd{"raw CD", recognise, open};

}  // namespace

const ContainerFormat& rawCdContainer() {
  return rawCd;
}

}  // namespace kestan::image
