// One drive of a real machine: a host directory tree or a volume of a disk image. The machine's
// services resolve every path to its drive and to a path from that drive's root, and hand the drive
// part of each service to the drive's backend.
#pragma once

#include <cstdint>

#include "platform/dos_services.h"

namespace kestan {

class DriveBackend {
 public:
  virtual ~DriveBackend() = default;

  // Searches directory (a full path from the drive's root, in upper case, beginning and
  // ending with a backslash: "\" or "\UTIL\OLD\") for entries matching pattern, with the
  // mask rules of DosServices::findFirst. Returns 0 and the first entry, or non-zero when
  // nothing matches or the directory does not exist (or cannot be read). A new findFirst
  // abandons the earlier search.
  virtual int findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                        FoundEntry& entry) = 0;
  // The next entry of the current search; non-zero at its end, which closes it.
  virtual int findNext(FoundEntry& entry) = 0;

  // Sums the files of directory (a full path from the drive's root, as in findFirst) for
  // selection, as DosServices::summariseDirectory says; false when the drive cannot, which
  // leaves the caller to search. A summary abandons the earlier search. By default false.
  virtual bool summariseDirectory(const char* /*directory*/, const FileSelection& /*selection*/,
                                  DirectorySummary& /*summary*/) {
    return false;
  }

  // The drive's free-space figures; non-zero, space untouched, when they cannot be had.
  virtual int getDiskFree(DiskSpace& space) = 0;

  // Whether path (a full path from the drive's root, upper case, "\" for the root) exists,
  // and whether it is a directory.
  virtual PathKind fileStatus(const char* path) = 0;

  // The names the machine keeps for the directory at path (a full path from the drive's
  // root, upper case, "\" for the root, as in fileStatus); false when it cannot be resolved or
  // the drive keeps none beyond the DOS names. By default false.
  virtual bool nativeNamesOf(const char* /*path*/, NativeNames& /*names*/) { return false; }

  // Why the last findFirst that failed with dosAccessDenied could not read its directory, or
  // nullptr when the drive gives no reason. Valid until the next call.
  virtual const char* failureReason() { return nullptr; }

  // What the machine's services allow the drives' read-ahead.
  struct ReadAheadAllowance {
    unsigned helpers = 0;  // helper threads a drive may use (KESTANTHREADS less the walk's)
  };
  // Lets the drive read ahead of the walk within allowance, if it knows how: the services ask
  // every drive the same way once the drives are mapped. By default the drive reads nothing
  // ahead; a drive whose reads cost nothing to repeat (an image in memory) may decline too.
  virtual void startReadAhead(const ReadAheadAllowance& /*allowance*/) {}
  // Stops the threads that read ahead of the walk, if the drive has any, once their reads of
  // the moment end. By default there are none.
  virtual void stopReadAhead() {}
};

}  // namespace kestan
