// Finding the volume of a disk: the partition number's rules (platform/partition_number.h)
// over the partition tables, each candidate range asked of the file systems' probes in turn.
#pragma once

#include <span>
#include <string>

#include "platform/image/file_system.h"
#include "platform/image/image_source.h"

namespace kestan::image {

struct FoundVolume {
  const FileSystem* fileSystem = nullptr;
  VolumeRange range;
};

// Finds partition of disk (0: the bare volume, else the first partition of a type that a
// file system claims and whose probe accepts it; N: that partition, whatever its type says)
// among fileSystems, probed in their order. Returns false with a one-line reason in error
// when there is no such partition or no file system takes it.
bool findVolume(const ImageSource& disk, int partition,
                std::span<const FileSystem* const> fileSystems, FoundVolume& found,
                std::string& error);

}  // namespace kestan::image
