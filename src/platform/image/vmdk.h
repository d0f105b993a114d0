// VMDK images: a sparse extent (grain directory and grain tables, grains plain or compressed as
// in the stream-optimized form) and a descriptor file whose extents (flat, sparse, zero) lie in
// files beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/image/container.h"

namespace kestan::image {

// Opens file (from path) as a VMDK image; null with a one-line refusal when it cannot be read.
std::shared_ptr<const ImageSource> openVmdk(std::shared_ptr<const ImageSource> file,
                                            const std::string& path, ChainState& chain,
                                            std::string& refusal);

// Whether a file's first bytes are those of a descriptor file.
bool looksLikeVmdkDescriptor(const std::uint8_t* start, std::size_t size);

}  // namespace kestan::image
