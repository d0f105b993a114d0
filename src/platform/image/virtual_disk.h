// Virtual-machine disk images read as the disks they hold: VHD (fixed, dynamic, differencing),
// VDI (fixed, dynamic), VMDK (monolithic sparse, stream-optimized, a descriptor with flat or
// sparse extents) and qcow2 (versions 2 and 3, with a backing chain). Each is presented as an
// image source of the virtual disk's bytes, under the partition tables and the file systems.
// Nothing here writes to any image, and no file is opened here except through the machine's
// opener.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/image/image_source.h"

namespace kestan::image {

// Opens another file of the same disk (a parent, a backing file, an extent) read-only, by its
// path; returns null with a one-line reason in error when it cannot.
using FileOpener =
    std::function<std::shared_ptr<const ImageSource>(const std::string& path, std::string& error)>;

// Recognises the container of file (opened from path) by its magic: a virtual-disk format
// gives a source of the disk it holds, reading the files of its chain through open as it needs
// them; anything else is taken as a raw image and file itself comes back. Returns null with a
// one-line refusal naming the format and the reason (and, where it helps, the conversion that
// would make the image readable) when a format is recognised but cannot be read.
//
// The sources read piece by piece; their tables are read in pieces through small bounded
// caches, so memory stays small whatever the virtual disk's size. A block that lies outside its
// file, or cannot be read or inflated, cuts the read short there. They are safe to read from
// several threads at once (each caller with its own buffer).
std::shared_ptr<const ImageSource> openVirtualDisk(std::shared_ptr<const ImageSource> file,
                                                   const std::string& path, const FileOpener& open,
                                                   std::string& refusal);

}  // namespace kestan::image
