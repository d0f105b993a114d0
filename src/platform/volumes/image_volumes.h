// Opening a disk image as a drive, the same way on every machine: the machine opens the file
// as an image::FileSource (its own open, status check and read at an offset) and hands it
// here, where the pipeline runs its three steps:
//   1. the container: a virtual-disk format is recognised and its shim presents the disk's
//      bytes (image/container.h); a raw image is read as it is;
//   2. the volume: the partition number's rules over the partition tables, each candidate
//      range asked of every registered file system's probe (image/volume_search.h);
//   3. the drive: the file system that took the range opens its drive over it.
// The file systems are registered in the top-level CMakeLists.txt, one kestan_file_system line
// each, in the order their probes are asked.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/drive_backend.h"
#include "platform/image/container.h"
#include "platform/image/file_system.h"
#include "platform/image/image_source.h"

namespace kestan {

// The registered file systems, in the order their probes are asked.
std::vector<const image::FileSystem*> registeredFileSystems();

// The calendar time of seconds since 1970 on a clock without offset (UTC): the clock of the
// in-memory images of the tests and fuzz targets.
bool universalFields(std::int64_t seconds, LocalFields& fields);

// Opens partition (see platform/partition_number.h; bootImagePartition for the boot image of
// the image's volume, read as a disk of its own) of the image file, opened from path, as a
// drive. A container whose disk lies in more than one file (a parent, a backing file, an
// extent) opens the others through open, the machine's read-only opener. localClock is the
// machine's local clock (see image::FileSystem::open). Returns nullptr with a one-line reason
// in error (without the file's name) when the file holds no volume that a registered file
// system can read there.
std::unique_ptr<DriveBackend> openImageVolume(std::shared_ptr<const image::ImageSource> file,
                                              const std::string& path,
                                              const image::FileOpener& open, int partition,
                                              std::string& error,
                                              LocalProbe localClock = universalFields);

// The same for an image that has no files beside it: a container that names another file is
// refused.
std::unique_ptr<DriveBackend> openImageVolume(std::shared_ptr<const image::ImageSource> file,
                                              int partition, std::string& error,
                                              LocalProbe localClock = universalFields);

// The same for an image held in memory: the drive reads the bytes where they lie and keeps no
// copy, so they must stay valid and unchanged for as long as it lives.
std::unique_ptr<DriveBackend> openImageBytes(std::span<const std::uint8_t> bytes, int partition,
                                             std::string& error,
                                             LocalProbe localClock = universalFields);

}  // namespace kestan
