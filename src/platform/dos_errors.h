// The DOS error codes that the drive calls return, in one place. A call that succeeds returns
// 0; the program tells failures apart only as far as these codes do.
#pragma once

namespace kestan {

inline constexpr int dosFileNotFound = 2;   // nothing matches the search
inline constexpr int dosPathNotFound = 3;   // the directory of the search does not exist
inline constexpr int dosAccessDenied = 5;   // the directory exists but cannot be read
inline constexpr int dosInvalidDrive = 15;  // the drive cannot be used or queried
// The directory is the mount point of another file system: it exists here and is listed, but
// its contents belong to another volume and are not read.
inline constexpr int dosOtherVolume = 17;
inline constexpr int dosNoMoreFiles = 18;   // the search has no (further) entry

}  // namespace kestan
