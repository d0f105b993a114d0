// FAT images on this machine: the image file opened read-only and read piece by piece.
#pragma once

#include <memory>
#include <string>

#include "platform/drive_backend.h"

namespace kestan {

// Opens the image file read-only and its volume (see platform/fat/fat_image.h for the partition
// number). Returns null, with a one-line reason in error, when the file cannot be read or holds no
// usable FAT volume. The backend keeps the file open for its own life and reads it piece by piece
// with pread: only the FAT is held in memory, the directories are read into small buffers as they
// are searched. A read that fails or comes up short ends the directory there, as damage would.
std::unique_ptr<DriveBackend> openFatImage(const std::string& imagePath, int partition,
                                           std::string& error);

}  // namespace kestan
