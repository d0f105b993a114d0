// The probe, through the pipeline (the raw CD container in front of it), and the pieces below
// the drive that the images of xorriso do not reach: UCS-2 names beyond the Basic Multilingual
// Plane, and raw sectors of a mode that holds no file system.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/iso9660/crafted_iso.h"
#include "platform/iso9660/iso_drive.h"
#include "platform/volumes/image_volumes.h"

namespace kestan::testing {
namespace {

TEST(IsoProbe, FindsCookedAndRawVolumesOnly) {
  const std::vector<std::uint8_t> cooked = CraftedIso(24).bytes();
  std::vector<std::uint8_t> form2 = rawCdOf(cooked, 2);
  // Mode 2 form 2 sectors (submode bit 5) hold 2,324 bytes each: no file system reads them.
  for (std::size_t n = 0; n * 2352 < form2.size(); ++n) {
    form2[n * 2352 + 18] |= 0x20;
    form2[n * 2352 + 22] |= 0x20;
  }
  std::vector<std::uint8_t> blank(cooked.size(), 0);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool found;
  };
  const Case cases[] = {
      {"cooked", cooked, true},
      {"raw mode 1", rawCdOf(cooked, 1), true},
      {"raw mode 2 form 1", rawCdOf(cooked, 2), true},
      {"raw mode 2 form 2", form2, false},
      {"blank", blank, false},
      {"cut before sector 16 ends",
       std::vector<std::uint8_t>(cooked.begin(), cooked.begin() + 33000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto drive = openImageBytes(c.bytes, 0, error);
    EXPECT_EQ(dynamic_cast<iso9660::IsoDrive*>(drive.get()) != nullptr, c.found) << error;
    if (!c.found) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    FoundEntry entry;
    EXPECT_EQ(drive->findFirst("\\", "*.*", 0x16, entry), 2);  // an empty root: nothing found
    DiskSpace space;
    ASSERT_EQ(drive->getDiskFree(space), 0);
    EXPECT_EQ(space.totalClusters, 24u);
    EXPECT_EQ(space.freeClusters, 0u);
    EXPECT_EQ(space.bytesPerSector * space.sectorsPerCluster, 2048u);
    EXPECT_FALSE(space.totalClustersKnown);
  }
}

TEST(IsoNames, Ucs2PairsAndLoneSurrogates) {
  // "a", U+1F600 as a surrogate pair, a lone high surrogate, "é".
  const std::uint8_t name[] = {0x00, 'a', 0xD8, 0x3D, 0xDE, 0x00, 0xD8, 0x00, 0x00, 0xE9};
  EXPECT_EQ(iso9660::utf8FromUcs2(name, sizeof name), "a\xF0\x9F\x98\x80\xEF\xBF\xBD\xC3\xA9");
  // An odd length leaves the last byte out.
  EXPECT_EQ(iso9660::utf8FromUcs2(name, 3), "a");
}

}  // namespace
}  // namespace kestan::testing
