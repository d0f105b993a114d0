// VDI images, fixed and dynamic: a block map over equal blocks, unallocated and zero blocks read
// as zeros.
#pragma once

#include <memory>
#include <string>

#include "platform/image/container.h"

namespace kestan::image {

// Opens file (from path) as a VDI image; null with a one-line refusal when it cannot be read.
std::shared_ptr<const ImageSource> openVdi(std::shared_ptr<const ImageSource> file,
                                           const std::string& path, ChainState& chain,
                                           std::string& refusal);

}  // namespace kestan::image
