// FAT images on this machine: the image file opened read-only and read piece by piece.
#pragma once

#include <memory>
#include <string>

#include "platform/drive_backend.h"

namespace kestan {

// Opens the image file read-only and its volume (see platform/fat/fat_image.h for the partition
// number). Returns null, with a one-line reason in error, when the file cannot be read or holds no
// usable FAT volume. Opening reads the few sectors that find and check the volume (the partition
// table, the boot sector, the first block of the FAT); the backend keeps the file open for its
// own life and reads the rest piece by piece with pread as it is needed: the FAT a block at a
// time into a small cache, the directories into small buffers as they are searched. A read that
// fails or comes up short ends the chain or the directory there, as damage would.
std::unique_ptr<DriveBackend> openFatImage(const std::string& imagePath, int partition,
                                           std::string& error);

}  // namespace kestan
