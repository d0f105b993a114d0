// Disk images on this machine: the image file opened read-only and read piece by piece.
#pragma once

#include <memory>
#include <string>

#include "platform/drive_backend.h"

namespace kestan {

// Opens the image file read-only and partition of it (see platform/partition_number.h) through
// the image pipeline (platform/volumes/image_volumes.h). Returns null, with a one-line reason in
// error, when the file cannot be read or holds no volume the program reads there. Only a regular
// file or a block device is read: the file is opened without waiting (a FIFO or a device put in
// its place meanwhile opens at once) and its kind checked on the descriptor opened. Opening
// reads the few sectors that find and check the volume; the backend keeps the file open for its
// own life and reads the rest with pread as it is needed. A read that fails or comes up short
// ends the chain or the directory there, as damage would.
std::unique_ptr<DriveBackend> openImageFile(const std::string& imagePath, int partition,
                                            std::string& error);

}  // namespace kestan
