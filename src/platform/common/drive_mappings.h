// The drive mappings of KESTANDRIVES: entries LETTER=PATH separated by ";".
#pragma once

#include <string>
#include <vector>

namespace kestan {

struct DriveMapping {
  enum class Kind {
    Directory,  // a host directory, the root of the drive
    Image,      // a disk image file (partition: see platform/partition_number.h)
    Unusable,   // exists but is neither (a device, a socket): an invalid drive
  };
  char letter = 'C';  // upper case
  std::string path;   // as given (taken from the base directory when relative), without "@N"
  int partition = 0;  // see platform/partition_number.h: 1-256 for PATH@N, bootImagePartition
                      // for PATH@boot, else 0
  Kind kind = Kind::Directory;
};

// Parses text (the value of KESTANDRIVES) into mappings, in the order given; letters fold to
// upper case and empty entries are skipped. A PATH that does not exist but ends in "@N" or "@boot"
// (see splitPartitionSuffix) with a regular file before the "@" names partition N, or the boot
// image, of that image.
// Relative paths are taken from baseDirectory (empty: the process's working directory). Returns
// false, with one line saying what is wrong in errorLine, for an entry without "=", a letter
// outside A to Z, or a path that does not exist.
bool parseDriveMappings(const std::string& text, const std::string& baseDirectory,
                        std::vector<DriveMapping>& mappings, std::string& errorLine);

}  // namespace kestan
