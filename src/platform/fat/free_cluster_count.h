// The free clusters of a volume counted on a thread of its own while the walk runs, so that
// the pass over the whole FAT costs the walk nothing but the wait for what is left of it at
// the end. The count is the one FatVolume::countFreeClusters gives, damage and all.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/fat/fat_volume.h"

namespace kestan::fat {

class FreeClusterCount {
 public:
  // Starts counting the free clusters of volume, which must outlive this object and be used
  // meanwhile only through its const members (the count reads the image, never the volume's
  // FAT cache). Throws std::system_error when no thread can be started.
  explicit FreeClusterCount(const FatVolume& volume);
  // Stops the count after the piece of the FAT it reads, and waits for the thread.
  ~FreeClusterCount();
  FreeClusterCount(const FreeClusterCount&) = delete;
  FreeClusterCount& operator=(const FreeClusterCount&) = delete;

  // The count, once the thread has finished it (waits till then).
  std::uint32_t take();

 private:
  void run(const FatVolume& volume);

  std::mutex mutex_;
  std::condition_variable finishedSignal_;  // notified once, when finished_ is set
  bool stopping_ = false;                   // guarded by mutex_
  bool finished_ = false;                   // guarded by mutex_
  std::uint32_t count_ = 0;                 // guarded by mutex_; set with finished_
  std::thread thread_;                      // started last, joined by the destructor
};

}  // namespace kestan::fat
