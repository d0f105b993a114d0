// VHD images: fixed, dynamic (a block allocation table over blocks that each begin with a
// sector bitmap) and differencing (the sectors a block has not written come from the parent).
#pragma once

#include <memory>
#include <string>

#include "platform/image/container.h"

namespace kestan::image {

// Opens file (from path) as a VHD image; null with a one-line refusal when it cannot be read.
std::shared_ptr<const ImageSource> openVhd(std::shared_ptr<const ImageSource> file,
                                           const std::string& path, ChainState& chain,
                                           std::string& refusal);

}  // namespace kestan::image
