// The raw CD container: which files it takes, and the user data its shim shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/image/container.h"
#include "platform/image/image_source.h"

namespace kestan::image {
namespace {

// sectors raw sectors of mode (1, or 2 for form 1), sector n's user data all n + 1.
std::vector<std::uint8_t> rawSectors(std::size_t sectors, int mode) {
  std::vector<std::uint8_t> raw(sectors * 2352, 0);
  for (std::size_t n = 0; n < sectors; ++n) {
    std::uint8_t* s = raw.data() + n * 2352;
    std::memset(s + 1, 0xFF, 10);
    s[15] = static_cast<std::uint8_t>(mode);
    const std::size_t user = mode == 1 ? 16 : 24;
    std::memset(s + user, static_cast<int>(n + 1), 2048);
  }
  return raw;
}

std::shared_ptr<const ImageSource> opened(const std::vector<std::uint8_t>& bytes,
                                          std::string& error) {
  return openContainer(std::make_shared<MemoryImage>(bytes), error);
}

// Both modes show 2,048 bytes a whole sector, reads running across sector ends; a trailing
// piece of a sector is left out.
TEST(RawCdContainer, ShowsEachSectorsUserData) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    std::vector<std::uint8_t> raw = rawSectors(20, mode);
    raw.resize(raw.size() + 1000, 0xEE);
    std::string error;
    auto disk = opened(raw, error);
    ASSERT_NE(disk, nullptr) << error;
    EXPECT_EQ(disk->size(), 20u * 2048);
    std::vector<std::uint8_t> span(4096 + 10);
    ASSERT_EQ(disk->readInto(16 * 2048 - 5, span.size(), span.data()), span.size());
    EXPECT_EQ(span[0], 16);     // the end of sector 15
    EXPECT_EQ(span[5], 17);     // sector 16
    EXPECT_EQ(span[2053], 18);  // sector 17
    EXPECT_EQ(span[4101], 19);  // sector 18
    EXPECT_EQ(span.back(), 19);
    std::uint8_t last[8];
    EXPECT_EQ(disk->readInto(20 * 2048 - 4, sizeof last, last), 4u);  // never past the end
  }
}

// Files left as they are: the sync pattern at sector 16 without it at sector 0 (so a FAT
// volume or a partitioned disk is never taken), a sector 16 of no mode that holds a file
// system (mode 0, mode 2 form 2), and a file that ends before sector 16 does.
TEST(RawCdContainer, LeavesOtherFilesAsTheyAre) {
  std::vector<std::uint8_t> fatStart = rawSectors(20, 1);
  fatStart[0] = 0xEB;
  std::vector<std::uint8_t> noMode = rawSectors(20, 1);
  noMode[16 * 2352 + 15] = 0;
  std::vector<std::uint8_t> form2 = rawSectors(20, 2);
  for (std::size_t n = 0; n < 20; ++n) form2[n * 2352 + 18] = form2[n * 2352 + 22] = 0x20;
  std::vector<std::uint8_t> cut = rawSectors(20, 1);
  cut.resize(16 * 2352 + 2000);
  for (const std::vector<std::uint8_t>* bytes : {&fatStart, &noMode, &form2, &cut}) {
    std::string error;
    auto disk = opened(*bytes, error);
    ASSERT_NE(disk, nullptr) << error;
    EXPECT_EQ(disk->size(), bytes->size());
  }
}

}  // namespace
}  // namespace kestan::image
