// VDI images, fixed and dynamic: a block map over equal blocks, unallocated and zero blocks read
// as zeros.
#include <cstring>
#include <memory>
#include <string>

#include "platform/image/container.h"
#include "platform/image/virtual_disk_parts.h"

namespace kestan::image {

namespace {

// Presents a VDI file as a flat disk. The opener checks the header's fields against each other and
// the file size, then hands them to a disk object that keeps no map of its own. Each chunk read
// looks up one 32-bit map entry through a table cache and either fills zeros or reads the file at
// a computed place. A refused header yields null and a one-line reason.
constexpr std::size_t headerBytes = 0x190;
constexpr std::uint32_t signature = 0xBEDA107F;
constexpr std::uint32_t freeBlock = 0xFFFFFFFF;
constexpr std::uint32_t zeroBlock = 0xFFFFFFFE;
constexpr std::uint32_t maxBlockBytes = 256u << 20;

enum ImageType : std::uint32_t { dynamicImage = 1, fixedImage = 2, undoImage = 3, diffImage = 4 };

class VdiDisk final : public ChunkedDisk {
 public:
  // map_ is built from file_, not from the moved-from parameter, so file_ must stay declared
  // before map_.
  VdiDisk(std::shared_ptr<const ImageSource> file, std::uint64_t size, std::uint32_t blockBytes,
          std::uint32_t extraBytes, std::uint64_t mapOffset, std::uint32_t blocks,
          std::uint64_t dataOffset)
      : ChunkedDisk(size, blockBytes),
        file_(std::move(file)),
        map_(file_),
        extraBytes_(extraBytes),
        mapOffset_(mapOffset),
        blocks_(blocks),
        dataOffset_(dataOffset) {}

 protected:
  std::size_t readChunk(std::uint64_t chunk, std::uint64_t inChunk, std::size_t count,
                        std::uint8_t* out) const override {
    if (chunk >= blocks_) return 0;
    bool ok = false;
    const std::uint32_t entry = map_.le32(mapOffset_ + chunk * 4, ok);
    // An unreadable map entry gives 0 bytes rather than zeros, so damage does not pass for an
    // empty block.
    if (!ok) return 0;
    if (entry == freeBlock || entry == zeroBlock) {
      std::memset(out, 0, count);
      return count;
    }
    // Each stored block is preceded by its extra bytes, hence the second extraBytes_. With data at
    // 4096, blocks of 4096, 512 extra bytes and entry 2: 4096 + 2 * 4608 + 512 = 13824.
    const std::uint64_t block =
        dataOffset_ + std::uint64_t{entry} * (chunkBytes() + extraBytes_) + extraBytes_;
    return file_->readInto(block + inChunk, count, out);
  }

 private:
  std::shared_ptr<const ImageSource> file_;
  TableCache map_;  // the block map
  std::uint32_t extraBytes_;
  std::uint64_t mapOffset_;
  std::uint32_t blocks_;
  std::uint64_t dataOffset_;
};

std::shared_ptr<const ImageSource> openVdi(std::shared_ptr<const ImageSource> file,
                                           const std::string&, ChainState&, std::string& refusal) {
  std::uint8_t header[headerBytes];
  if (!readExact(*file, 0, headerBytes, header) || read32(header + 0x40) != signature) {
    refusal = "VDI image: its header is missing or damaged";
    return nullptr;
  }
  const std::uint32_t version = read32(header + 0x44);
  // Only the major half must match: 0x00010001 is 1.1 and passes, 0x00020000 is refused as 2.0.
  if (version >> 16 != 1) {
    refusal = "VDI image: header version " + std::to_string(version >> 16) + "." +
              std::to_string(version & 0xFFFF) + " is not read";
    return nullptr;
  }
  const std::uint32_t type = read32(header + 0x4C);
  // Free blocks read as zeros here, which would hide a parent's data, so these types are refused.
  if (type == undoImage || type == diffImage) {
    refusal = std::string("VDI ") + (type == undoImage ? "undo" : "differencing") +
              " image: its parent is not followed";
    return nullptr;
  }
  if (type != dynamicImage && type != fixedImage) {
    refusal = "VDI image: unknown image type " + std::to_string(type);
    return nullptr;
  }
  const std::uint64_t mapOffset = read32(header + 0x154);
  const std::uint64_t dataOffset = read32(header + 0x158);
  const std::uint64_t size = read64(header + 0x170);
  const std::uint32_t blockBytes = read32(header + 0x178);
  const std::uint32_t extraBytes = read32(header + 0x17C);
  const std::uint32_t blocks = read32(header + 0x180);
  // A power of two shares no bit with itself less one; 1536 & 1535 is 1024, so 1536 is refused.
  if (blockBytes < 512 || blockBytes > maxBlockBytes || (blockBytes & (blockBytes - 1)) != 0 ||
      extraBytes > maxBlockBytes) {
    refusal = "VDI image: its block size " + std::to_string(blockBytes) + " is not usable";
    return nullptr;
  }
  if (!within(mapOffset, std::uint64_t{blocks} * 4, file->size())) {
    refusal = "VDI image: its block map lies outside the file";
    return nullptr;
  }
  // Keeps every offset below size on a chunk the map covers. The product is 64-bit, as 4096 blocks
  // of 1 MiB already overflow 32 bits.
  if (std::uint64_t{blocks} * blockBytes < size) {
    refusal = "VDI image: its block map is smaller than the disk";
    return nullptr;
  }
  return std::make_shared<VdiDisk>(std::move(file), size, blockBytes, extraBytes, mapOffset, blocks,
                                   dataOffset);
}

// Tests the signature alone, so an unsupported version or type still reaches openVdi and gets its
// specific refusal.
bool recogniseVdi(const ImageSource& file) {
  std::uint8_t start[0x48] = {};
  return file.readInto(0, sizeof start, start) == sizeof start && read32(start + 0x40) == signature;
}

}  // namespace

const ContainerFormat& vdiContainer() {
  static constexpr ContainerFormat format{"VDI", recogniseVdi, openVdi};
  return format;
}

}  // namespace kestan::image
