// FAT12, FAT16 and FAT32 images as DOS drives: floppy and disk images read directly, without
// mounting, and never written.
//
// An image is a bare volume (a boot sector at offset 0, as on a floppy) or a hard-disk image
// with an MBR partition table (logical drives in an extended partition included) or a GPT.
// The partition number chooses the volume:
//   0      the bare volume, or when the image does not start with one, the first partition
//          whose type is a FAT type (MBR 0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E; GPT basic data
//          or EFI system) and that holds a usable FAT volume;
//   1-4    that MBR primary entry, whatever its type says, as long as a FAT boot sector is
//          found where it starts;
//   5-256  the logical drives of the MBR's extended partition, in the order of their chain;
//   1-256  on a GPT disk, the partition of that slot of the partition array.
//
// In a drive mapping the partition is written after the image's path as "@N", for example
// D=/images/disk.img@2; splitPartitionSuffix takes it off. A file whose own name ends in "@"
// and a number is named with an explicit "@0" after it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/drive_backend.h"

namespace kestan {

// Opens partition (see above) of an image held in memory. The backend reads bytes directly and
// keeps no copy: they must stay valid and unchanged for as long as the backend lives.
std::unique_ptr<DriveBackend> openFatBytes(std::span<const std::uint8_t> bytes, int partition,
                                           std::string& error);

// The same for bytes that storage keeps alive (a file mapping, a buffer): the backend holds
// storage for its own life. (The machines' image openers read their files piece by piece
// through fat::openFatSource instead.)
std::unique_ptr<DriveBackend> openFatStorage(std::span<const std::uint8_t> bytes, int partition,
                                             std::string& error,
                                             std::shared_ptr<const void> storage);

// Splits a mapping's text into the image path and the partition number: a trailing "@0" to
// "@256" (digits only, no leading zero) is the partition and is taken off; without one the
// partition is 0.
void splitPartitionSuffix(const std::string& text, std::string& imagePath, int& partition);

}  // namespace kestan
