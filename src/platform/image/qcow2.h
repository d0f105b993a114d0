// qcow2 images, versions 2 and 3: L1 and L2 tables over clusters, zero and compressed clusters,
// and a backing file (raw or another image) for the clusters the image does not hold.
#pragma once

#include <memory>
#include <string>

#include "platform/image/container.h"

namespace kestan::image {

// Opens file (from path) as a Qcow2 image; null with a one-line refusal when it cannot be read.
std::shared_ptr<const ImageSource> openQcow2(std::shared_ptr<const ImageSource> file,
                                             const std::string& path, ChainState& chain,
                                             std::string& refusal);

}  // namespace kestan::image
