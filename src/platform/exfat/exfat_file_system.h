// exFAT volumes as a file system of the image pipeline: the probe (a sound exFAT boot region at
// the range's start), the open (an ExfatDrive over the range), and the partition types that may
// hold an exFAT volume.
#pragma once

#include "platform/image/file_system.h"

namespace kestan::exfat {

const image::FileSystem& fileSystem();

}  // namespace kestan::exfat
