// A FAT volume read through a source that fails at one byte: each place of the volume where a
// read can go wrong, and what the drive makes of it (a refusal with its reason while opening;
// later, a directory that ends where the read stopped, as damage would).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fat_test_images.h"
#include "platform/image/faulty_source.h"
#include "platform/volumes/image_volumes.h"

namespace kestan::testing {
namespace {

TEST(FatReadFaults, AReadThatFailsEndsWhatNeedsItAndNothingElse) {
  // Sector 0 the boot sector, 1 and 2 the FATs, 3 the root, cluster N at sector N + 2.
  TinyVolume tiny;
  tiny.addDirectory(TinyVolume::rootParent, "A", 2);
  tiny.appendEntry(TinyVolume::rootParent, "B.TXT", 0, 0);
  tiny.addDirectory(TinyVolume::rootParent, "C", 3);
  tiny.appendEntry(2, "X.TXT", 0, 0);
  auto memory = std::make_shared<image::MemoryImage>(tiny.bytes);
  constexpr std::uint64_t sector = 512;
  const struct {
    const char* what;
    std::uint64_t faultAt;
    FaultySource::Fault fault;
    const char* error;  // empty: the drive opens
    std::vector<std::string> root;
    std::vector<std::string> inA;
  } cases[] = {
      {"the first sector",
       100,
       FaultySource::Fault::ShortRead,
       "the first sector cannot be read",
       {},
       {}},
      {"the FAT's first block",
       sector + 40,
       FaultySource::Fault::ShortRead,
       "the FAT cannot be read",
       {},
       {}},
      {"the FAT, failing whole",
       sector + 40,
       FaultySource::Fault::Failure,
       "the FAT cannot be read",
       {},
       {}},
      {"the root's third slot",
       3 * sector + 2 * 32,
       FaultySource::Fault::ShortRead,
       "",
       {"A", "B.TXT"},
       {".", "..", "X.TXT"}},
      // A chain's clusters are read whole or not at all: A cannot be entered.
      {"A's third slot",
       4 * sector + 2 * 32,
       FaultySource::Fault::ShortRead,
       "",
       {"A", "B.TXT", "C"},
       {}},
      {"the second FAT, never read",
       2 * sector + 8,
       FaultySource::Fault::Failure,
       "",
       {"A", "B.TXT", "C"},
       {".", "..", "X.TXT"}},
      {"past the data",
       40 * sector,
       FaultySource::Fault::Failure,
       "",
       {"A", "B.TXT", "C"},
       {".", "..", "X.TXT"}},
  };
  for (const auto& c : cases) {
    std::string error;
    auto drive =
        openImageVolume(std::make_shared<FaultySource>(memory, c.faultAt, c.fault), 0, error);
    if (*c.error != '\0') {
      EXPECT_EQ(drive, nullptr) << c.what;
      EXPECT_EQ(error, c.error) << c.what;
      continue;
    }
    ASSERT_NE(drive, nullptr) << c.what << ": " << error;
    EXPECT_EQ(namesOf(searchAll(*drive, "\\")), c.root) << c.what;
    EXPECT_EQ(namesOf(searchAll(*drive, "\\A\\")), c.inA) << c.what;
  }
}

}  // namespace
}  // namespace kestan::testing
