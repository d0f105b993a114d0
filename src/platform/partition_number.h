// How a drive mapping names one partition of a disk image: "PATH@N" after the image's path,
// for example D=/images/disk.img@2. Without a number the image's bare volume is read, or,
// when the image does not start with one, its first partition whose type says it holds a
// volume of a file system the program reads and that does hold a usable one.
//
// Partitions are numbered as Linux numbers them:
//   1-4    the MBR's primary entries, by their slot, whatever their type says;
//   5-256  the logical drives of the MBR's extended partition, in the order of their chain;
//   1-256  on a GPT disk, the partition of that slot of the partition array.
//
// "PATH@boot" names the boot image of a bootable CD image instead: the floppy or hard disk that
// its boot catalog emulates, read as a disk of its own (its bare volume, or its first usable
// partition).
#pragma once

#include <string>

namespace kestan {

// The highest partition number a drive mapping may name.
inline constexpr int maxPartitionNumber = 256;

// The number that stands for "@boot": far beyond every partition number, so that a number
// one past the last is still refused as one.
inline constexpr int bootImagePartition = 1 << 16;

// Splits text into the image path and the partition number when it ends in "@N" with N one
// of 1 to maxPartitionNumber, written in digits without a leading zero, or in "@boot"
// (bootImagePartition), and with a path before the "@"; false, leaving both untouched,
// otherwise.
bool splitPartitionSuffix(const std::string& text, std::string& imagePath, int& partition);

}  // namespace kestan
