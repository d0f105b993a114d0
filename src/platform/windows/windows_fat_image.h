// Disk images on Windows: the image file opened read-only and read piece by piece through the
// image pipeline (platform/volumes/image_volumes.h), never written.
#pragma once

#include <memory>
#include <string>

#include "platform/drive_backend.h"

namespace kestan {

// Opens partition (see platform/partition_number.h) of the disk image at imagePath. Returns
// nullptr, with a one-line reason in error, when the file cannot be read or holds no volume the
// program reads there. Opening reads the few sectors
// that find and check the volume; the backend keeps the file open for its own life and reads
// the rest with ReadFile at explicit offsets as it is needed, into small buffers, so memory
// does not grow with the image. Other processes may keep the file open for writing, or open
// it so, meanwhile: the reader sees the bytes as they are when it reads them. A read that
// fails or comes up short ends the chain or the directory there, as damage would.
std::unique_ptr<DriveBackend> openWindowsFatImage(const std::string& imagePath, int partition,
                                                  std::string& error);

}  // namespace kestan
