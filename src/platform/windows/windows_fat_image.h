// FAT images on Windows: the image file opened read-only and read piece by piece by the FAT
// volume reader, never written.
#pragma once

#include <memory>
#include <string>

#include "platform/drive_backend.h"

namespace kestan {

// Opens partition (0: the bare volume or the first FAT partition; 1-256: that
// partition) of the FAT image at imagePath. Returns nullptr, with a one-line reason in error,
// when the file cannot be read or holds no usable FAT volume. Opening reads the few sectors
// that find and check the volume; the backend keeps the file open for its own life and reads
// the rest with ReadFile at explicit offsets as it is needed, into small buffers, so memory
// does not grow with the image. Other processes may keep the file open for writing, or open
// it so, meanwhile: the reader sees the bytes as they are when it reads them. A read that
// fails or comes up short ends the chain or the directory there, as damage would.
std::unique_ptr<DriveBackend> openWindowsFatImage(const std::string& imagePath, int partition,
                                                  std::string& error);

}  // namespace kestan
