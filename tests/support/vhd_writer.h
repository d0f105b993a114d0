// Writes VHD images for the tests: a dynamic image of a disk, and a differencing image that
// holds only the sectors in which a disk differs from its parent's (the tools the tests use can
// write the first but not the second).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kestan::testing {

using VhdId = std::array<std::uint8_t, 16>;

struct VhdParent {
  VhdId id{};                // the parent's unique id, as the child records it
  std::string storedName;    // the parent's name in the header ("" for none)
  std::string relativePath;  // the relative locator's path (".\\base.vhd"; "" for none)
  std::string absolutePath;  // the absolute locator's path ("" for none)
};

// A dynamic image of disk (its size a multiple of 512) with blocks of blockBytes, or, with
// parent and parentDisk given, a differencing image over a parent that holds parentDisk: a
// block where both agree is left unallocated, and a block's bitmap marks only the sectors that
// differ. Blocks that hold nothing but zeros are left unallocated in a dynamic image.
std::vector<std::uint8_t> makeVhd(const std::vector<std::uint8_t>& disk, const VhdId& id,
                                  std::uint32_t blockBytes = 64 * 1024,
                                  const VhdParent* parent = nullptr,
                                  const std::vector<std::uint8_t>* parentDisk = nullptr);

// The unique id in the footer of a VHD image.
VhdId vhdId(const std::vector<std::uint8_t>& image);

}  // namespace kestan::testing
