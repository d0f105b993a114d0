// ISO 9660 (with Joliet and Rock Ridge) as a file system of the image pipeline
// (platform/image/file_system.h): CD images (raw CD images of 2,352-byte
// sectors too, through the raw CD container of platform/image/), and the
// El Torito boot image of a bootable CD as a disk of its own (PATH@boot).
#pragma once

#include "platform/image/file_system.h"

namespace kestan::iso9660 {

const image::FileSystem& fileSystem();

}  // namespace kestan::iso9660
