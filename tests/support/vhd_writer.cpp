/*
 * Builds a VHD image as a vector of bytes, in the order footer copy, dynamic disk header, block
 * table, parent locators, data blocks and footer. makeVhd reserves the fixed front part first,
 * then appends locators and blocks, noting in the table where each block landed. The header and
 * footer are filled in afterwards, each with its checksum computed last. vhdId reads the id back
 * out of a finished image, which lets a test name that image as the parent of another.
 */
#include "support/vhd_writer.h"

#include <algorithm>
#include <cstring>

namespace kestan::testing {

namespace {

constexpr std::size_t sector = 512;

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  // The most significant byte goes first: 0x00010000 is stored as 00 01 00 00. The vector must
  // already reach past the field, as nothing is grown here.
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
void put64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value) {
  put32(out, at, static_cast<std::uint32_t>(value >> 32));
  put32(out, at + 4, static_cast<std::uint32_t>(value));
}

// One's complement of the sum of the bytes, the checksum field counted as zeros.
void checksum(std::vector<std::uint8_t>& out, std::size_t start, std::size_t size,
              std::size_t field) {
  // The field lies inside the summed range, so an old value left in it would change the sum.
  put32(out, field, 0);
  std::uint32_t sum = 0;
  for (std::size_t i = start; i < start + size; ++i) sum += out[i];
  put32(out, field, ~sum);
}

std::vector<std::uint8_t> utf16(const std::string& text, bool bigEndian) {
  std::vector<std::uint8_t> out;
  // Each byte becomes one 16-bit unit, which is right for ASCII text but does not decode UTF-8.
  // "A" gives 41 00, or 00 41 in big-endian order.
  for (unsigned char c : text) {
    out.push_back(bigEndian ? 0 : c);
    out.push_back(bigEndian ? c : 0);
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> makeVhd(const std::vector<std::uint8_t>& disk, const VhdId& id,
                                  std::uint32_t blockBytes, const VhdParent* parent,
                                  const std::vector<std::uint8_t>* parentDisk) {
  // Rounded up, so a disk of 100 KB with blocks of 64 KB takes two; the part past the disk's end
  // is written as zeros.
  const std::size_t blocks = (disk.size() + blockBytes - 1) / blockBytes;
  // One bit per sector, padded to whole sectors: a block of 64 KB has 128 sectors, hence 16 bytes,
  // padded to 512. blockBytes must be a multiple of 512 and at least 4096, or the division gives
  // no bitmap.
  const std::size_t bitmapBytes = (blockBytes / sector / 8 + sector - 1) / sector * sector;
  const std::size_t headerAt = sector;
  const std::size_t tableAt = headerAt + 1024;
  const std::size_t tableBytes = (blocks * 4 + sector - 1) / sector * sector;
  // Sector 0 stays blank until the footer is copied into it at the end.
  std::vector<std::uint8_t> out(tableAt + tableBytes, 0);

  // Parent locators: their data follows the table, a sector each.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> locators;
  if (parent != nullptr && !parent->relativePath.empty())
    locators.emplace_back("W2ru", utf16(parent->relativePath, false));
  if (parent != nullptr && !parent->absolutePath.empty())
    locators.emplace_back("W2ku", utf16(parent->absolutePath, false));
  std::vector<std::size_t> locatorAt;
  for (const auto& locator : locators) {
    locatorAt.push_back(out.size());
    // The text is padded to whole sectors, so 20 bytes take 512. This keeps the blocks that follow
    // on a sector boundary, which the table needs.
    out.resize(out.size() + (locator.second.size() + sector - 1) / sector * sector, 0);
    std::copy(locator.second.begin(), locator.second.end(), out.begin() + locatorAt.back());
  }

  auto byte = [](const std::vector<std::uint8_t>* bytes, std::size_t at) -> std::uint8_t {
    // Bytes past the end read as zero, so a disk and a parent of different sizes are compared as
    // if the shorter were padded with zeros.
    return bytes != nullptr && at < bytes->size() ? (*bytes)[at] : 0;
  };
  for (std::size_t block = 0; block < blocks; ++block) {
    std::vector<std::uint8_t> bitmap(bitmapBytes, 0);
    bool any = false;
    for (std::size_t s = 0; s < blockBytes / sector; ++s) {
      const std::size_t start = block * blockBytes + s * sector;
      bool differs = false;
      for (std::size_t i = start; i < start + sector && !differs; ++i) {
        differs = parent != nullptr ? byte(&disk, i) != byte(parentDisk, i) : byte(&disk, i) != 0;
      }
      if (differs) {
        // The highest bit stands for the first sector of its eight: sector 10 sets 0x20 in byte 1.
        bitmap[s / 8] |= static_cast<std::uint8_t>(0x80 >> (s % 8));
        any = true;
      }
    }
    if (!any) {
      put32(out, tableAt + block * 4, 0xFFFFFFFF);
      continue;
    }
    const std::size_t at = out.size();
    // The table holds sector numbers, not byte offsets, and points at the bitmap with the data
    // right behind it. With a table of one sector and no locators, the first block starts at byte
    // 2048, entry 4.
    put32(out, tableAt + block * 4, static_cast<std::uint32_t>(at / sector));
    // A dynamic image's block holds every sector; its bitmap marks them all.
    if (parent == nullptr) std::fill(bitmap.begin(), bitmap.end(), 0xFF);
    out.insert(out.end(), bitmap.begin(), bitmap.end());
    // The data is written for the full block in a differencing image too; there the bitmap alone
    // tells which sectors count.
    for (std::size_t i = 0; i < blockBytes; ++i) out.push_back(byte(&disk, block * blockBytes + i));
  }
  // Padding leaves slots past the last block, and zeros there would read as blocks at sector 0.
  // With 2 blocks, slots 2 to 127 are marked unused.
  for (std::size_t i = blocks; i < tableBytes / 4; ++i) put32(out, tableAt + i * 4, 0xFFFFFFFF);

  // The dynamic disk header.
  std::memcpy(&out[headerAt], "cxsparse", 8);
  put64(out, headerAt + 8, 0xFFFFFFFFFFFFFFFF);
  put64(out, headerAt + 16, tableAt);
  put32(out, headerAt + 24, 0x00010000);
  put32(out, headerAt + 28, static_cast<std::uint32_t>(blocks));
  put32(out, headerAt + 32, blockBytes);
  if (parent != nullptr) {
    std::copy(parent->id.begin(), parent->id.end(), out.begin() + headerAt + 40);
    const std::vector<std::uint8_t> name = utf16(parent->storedName, true);
    // The name field is 512 bytes long, up to the locators at 576. Copying at most 510 leaves its
    // last unit zero.
    std::copy(name.begin(), name.begin() + std::min<std::size_t>(name.size(), 510),
              out.begin() + headerAt + 64);
    for (std::size_t i = 0; i < locators.size(); ++i) {
      const std::size_t entry = headerAt + 576 + i * 24;
      std::memcpy(&out[entry], locators[i].first.data(), 4);
      // The space taken in whole sectors goes first, then the exact length in bytes. Unlike the
      // table, a locator's position is a byte offset.
      put32(out, entry + 4,
            static_cast<std::uint32_t>((locators[i].second.size() + sector - 1) / sector * sector));
      put32(out, entry + 8, static_cast<std::uint32_t>(locators[i].second.size()));
      put64(out, entry + 16, locatorAt[i]);
    }
  }
  // Must follow the last change to the header, as it covers all 1024 bytes.
  checksum(out, headerAt, 1024, headerAt + 36);

  // The footer, at the start and at the end.
  std::vector<std::uint8_t> footer(sector, 0);
  std::memcpy(footer.data(), "conectix", 8);
  put32(footer, 8, 2);
  put32(footer, 12, 0x00010000);
  put64(footer, 16, headerAt);
  std::memcpy(&footer[28], "kstn", 4);
  put64(footer, 40, disk.size());
  put64(footer, 48, disk.size());
  // The disk type: 4 for differencing, 3 for dynamic.
  put32(footer, 60, parent != nullptr ? 4 : 3);
  std::copy(id.begin(), id.end(), footer.begin() + 68);
  checksum(footer, 0, sector, 64);
  // Both copies are made after the checksum is set, so they are identical.
  std::copy(footer.begin(), footer.end(), out.begin());
  out.insert(out.end(), footer.begin(), footer.end());
  return out;
}

VhdId vhdId(const std::vector<std::uint8_t>& image) {
  VhdId id{};
  // Offset 68 in the last sector is where makeVhd puts the id. An image shorter than a sector
  // gives an id of zeros.
  if (image.size() >= sector) std::copy_n(image.end() - sector + 68, 16, id.begin());
  return id;
}

}  // namespace kestan::testing
