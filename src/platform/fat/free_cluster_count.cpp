#include "platform/fat/free_cluster_count.h"

namespace kestan::fat {

FreeClusterCount::FreeClusterCount(const FatVolume& volume)
    : thread_([this, &volume] { run(volume); }) {}

FreeClusterCount::~FreeClusterCount() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  thread_.join();
}

void FreeClusterCount::run(const FatVolume& volume) {
  // Asked between pieces of the FAT: a stop waits for one piece's read at most.
  const auto stopped = [this] {
    const std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  };
  const std::uint32_t count = volume.countFreeClusters(stopped);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    count_ = count;
    finished_ = true;
  }
  finishedSignal_.notify_all();
}

std::uint32_t FreeClusterCount::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  finishedSignal_.wait(lock, [this] { return finished_; });
  return count_;
}

}  // namespace kestan::fat
