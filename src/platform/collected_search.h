// A directory search whose entries a backend collects up front (it reads the directory
// whole, as the walk needs it) and then hands out one by one, as findFirst and findNext do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/dos_errors.h"
#include "platform/dos_services.h"

namespace kestan {

class CollectedSearch {
 public:
  // Abandons the current search and starts collecting a new one.
  void begin() {
    entries_.clear();
    next_ = 0;
    handle_ = 0;
  }
  void add(const FoundEntry& entry) { entries_.push_back(entry); }

  // Hands out the first entry collected: 0, or dosNoMoreFiles when there is none.
  int first(FoundEntry& entry) {
    if (entries_.empty()) return dosNoMoreFiles;
    if (++lastHandle_ == 0) ++lastHandle_;
    handle_ = lastHandle_;
    next_ = 0;
    return next(entry);
  }
  // The next entry of the search entry came from; dosNoMoreFiles at its end, which closes it.
  int next(FoundEntry& entry) {
    if (handle_ == 0 || (next_ > 0 && entry.searchHandle != handle_)) return dosNoMoreFiles;
    if (next_ >= entries_.size()) {
      entries_.clear();
      handle_ = 0;
      return dosNoMoreFiles;
    }
    entry = entries_[next_++];
    entry.searchHandle = handle_;
    return 0;
  }

 private:
  std::vector<FoundEntry> entries_;
  std::size_t next_ = 0;
  std::uint32_t handle_ = 0;      // 0: no search open
  std::uint32_t lastHandle_ = 0;  // handles are never reused while the backend lives
};

}  // namespace kestan
