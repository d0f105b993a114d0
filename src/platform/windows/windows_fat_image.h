// FAT images on Windows: the image file mapped read-only into memory and read by the FAT
// volume reader, never written.
#pragma once

#include <memory>
#include <string>

#include "platform/drive_backend.h"

namespace kestan {

// Opens partition (0: the bare volume or the first FAT partition; 1-256: that
// partition) of the FAT image at imagePath. The file is mapped while no other process may
// write to it; when another process holds it open for writing, a copy is read instead, so the
// bytes the reader sees never change under it. Returns nullptr, with a one-line reason in
// error, when the file cannot be read or holds no usable FAT volume.
std::unique_ptr<DriveBackend> openWindowsFatImage(const std::string& imagePath, int partition,
                                                  std::string& error);

}  // namespace kestan
