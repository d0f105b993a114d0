// The boot image of a bootable CD (El Torito): the floppy or hard disk that the boot catalog's
// default entry emulates, as an image of its own, so that the FAT volume a boot floppy holds
// can be read as a drive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/image/image_source.h"

namespace kestan::iso9660 {

// The bytes of the boot image of the ISO 9660 volume at bytes [offset, offset + length) of
// image (2,048-byte sectors; a raw CD image is read through its container): for a 1.2, 1.44 or 2.88
// MB floppy emulation, the floppy's bytes; for a hard disk emulation, everything from the disk's
// first sector to the end of the volume (its partition table tells where its partitions end). Null,
// with a one-line reason in error, when the volume has no boot catalog, the catalog is damaged,
// its default entry emulates nothing, or the image lies outside the volume.
std::shared_ptr<const image::ImageSource> openBootImage(
    std::shared_ptr<const image::ImageSource> image, std::uint64_t offset, std::uint64_t length,
    std::string& error);

}  // namespace kestan::iso9660
