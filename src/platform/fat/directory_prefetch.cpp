#include "platform/fat/directory_prefetch.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "platform/dos_path.h"
#include "platform/walk_order.h"

namespace kestan::fat {

namespace {

// A buffer larger than this is freed instead of kept for another directory.
constexpr std::size_t largestKeptBuffer = 64 * 1024;

}  // namespace

DirectoryPrefetch::DirectoryPrefetch(std::shared_ptr<const ImageSource> image,
                                     const VolumeLayout& layout, const Limits& limits)
    : limits_(limits), volume_(std::move(image), layout, limits.fatCacheBlocks) {
  try {
    thread_ = std::thread([this] { work(); });
  } catch (const std::system_error&) {
    // No thread to be had: a helper that has stopped, so the walk reads alone from here on.
    failed_ = true;
  }
}

DirectoryPrefetch::~DirectoryPrefetch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  helperWakes_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool DirectoryPrefetch::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !walking_ && !startFrom_ && !failed_;
}

void DirectoryPrefetch::start(std::uint32_t parent, std::vector<std::uint32_t> clusters) {
  if (clusters.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (walking_ || startFrom_ || failed_) return;
  startFrom_ = Frame{parent, std::move(clusters), 0};
  if (helperWaits_) helperWakes_.notify_one();
}

bool DirectoryPrefetch::windowFull() const {
  return ready_.size() >= limits_.directories || readyBytes_ >= limits_.bytes;
}

bool DirectoryPrefetch::windowHalfEmpty() const {
  return ready_.size() <= limits_.directories / 2 && readyBytes_ <= limits_.bytes / 2;
}

void DirectoryPrefetch::recycle(DirectoryListing listing) {
  // The buffers kept hold no more than the window does.
  const std::size_t bytes = listing.bytes();
  if (bytes == 0 || bytes > largestKeptBuffer || recycledBytes_ + bytes > limits_.bytes) return;
  try {
    recycled_.push_back(std::move(listing));
    recycledBytes_ += bytes;
  } catch (const std::bad_alloc&) {
    // Not kept: the helper allocates another.
  }
}

void DirectoryPrefetch::dropTaken() {
  for (Read& read : handedOver_) recycle(std::move(read.listing));
  handedOver_.clear();
  handedOverBytes_ = 0;
}

bool DirectoryPrefetch::take(std::uint32_t cluster, DirectoryListing& listing) {
  const auto find = [&] {
    std::size_t k = 0;
    while (k < handedOver_.size() && handedOver_[k].cluster != cluster) ++k;
    return k;
  };
  std::size_t k = find();
  if (k == handedOver_.size()) {
    // Everything the helper has read since, in one go; the buffers done with go back to it.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      try {
        for (Read& read : ready_) {
          handedOver_.push_back(std::move(read));
          handedOverBytes_ += handedOver_.back().listing.bytes();
        }
        while (!recycled_.empty() && spareBytes_ + recycled_.back().bytes() <= limits_.bytes) {
          spare_.push_back(std::move(recycled_.back()));
          spareBytes_ += spare_.back().bytes();
          recycledBytes_ -= spare_.back().bytes();
          recycled_.pop_back();
        }
      } catch (const std::bad_alloc&) {
        // Out of memory: what the helper has read is dropped, and the walk reads it itself.
        handedOver_.clear();
        handedOverBytes_ = 0;
      }
      ready_.clear();
      readyBytes_ = 0;
      if (helperWaits_) helperWakes_.notify_one();
    }
    k = find();
    if (k == handedOver_.size()) {
      // Not read (yet). A window's worth of directories the walk does not ask for is dropped:
      // the helper has gone another way than the walk.
      if (handedOver_.size() >= limits_.directories || handedOverBytes_ >= limits_.bytes) {
        dropTaken();
      }
      return false;
    }
  }
  // The walk has passed the directories before it.
  for (std::size_t i = 0; i < k; ++i) {
    handedOverBytes_ -= handedOver_[i].listing.bytes();
    recycle(std::move(handedOver_[i].listing));
  }
  Read found = std::move(handedOver_[k]);
  handedOver_.erase(handedOver_.begin(), handedOver_.begin() + static_cast<std::ptrdiff_t>(k) + 1);
  handedOverBytes_ -= found.listing.bytes();
  if (!found.whole) return false;
  listing = std::move(found.listing);
  ++taken_;
  return true;
}

void DirectoryPrefetch::readDirectory(Read& read, std::uint32_t parent,
                                      const std::vector<Frame>& path,
                                      std::vector<std::uint32_t>& children) {
  if (!readSlots(read)) return;
  // No walk goes deeper than a DOS path reaches (a component and its backslash take two
  // characters at least): a chain of nested directories beyond it is not followed.
  if (!decodeLeadsBack(read.listing.slots, parent) || path.size() >= maxPathLength / 2) return;
  followedChildren(read.cluster, path, children);
}

bool DirectoryPrefetch::readSlots(Read& read) {
  std::vector<std::uint8_t>& slots = read.listing.slots;
  read.whole = true;
  slots.clear();
  // Read into the buffer of the directory before.
  DirectoryReader reader(volume_, DirectoryPlace{false, read.cluster}, std::move(buffer_));
  std::size_t count = 0;
  while (const std::uint8_t* run = reader.nextSlots(count)) {
    std::size_t used = 0;
    bool ends = false;
    while (used < count && !ends) ends = run[entryBytes * used++] == 0x00;
    if (slots.size() + used * entryBytes > limits_.largestDirectory) {
      read.whole = false;
      slots.clear();
      buffer_ = reader.takeBuffer();
      return false;
    }
    slots.insert(slots.end(), run, run + used * entryBytes);
    if (ends) break;  // the never-used slot that ends the directory
  }
  buffer_ = reader.takeBuffer();
  return true;
}

bool DirectoryPrefetch::decodeLeadsBack(const std::vector<std::uint8_t>& slots,
                                        std::uint32_t parent) {
  // The walk follows a directory whose ".." (among its first two visible entries) leads back
  // to where the helper found it. Past those only directory entries are decoded: the walk
  // decodes the rest itself.
  const VolumeLayout& layout = volume_.layout();
  std::vector<DirectoryEntry>& entries = entries_;
  entries.clear();
  bool leadsBack = false;
  bool dotDotSeen = false;
  for (std::size_t at = 0; at + entryBytes <= slots.size(); at += entryBytes) {
    const std::uint8_t* slot = slots.data() + at;
    if (slot[0] == 0x00) break;
    const bool early = entries.size() < 2;
    if (!early && (slot[11] & attrDirectory) == 0) continue;
    DirectoryEntry& entry = entries.emplace_back();
    if (decodeEntry(slot, layout.type, entry) != EntryKind::Visible) {
      entries.pop_back();
      continue;
    }
    if (early && !dotDotSeen && std::strcmp(entry.name, "..") == 0) {
      dotDotSeen = true;
      leadsBack = entry.firstCluster == parent || (parent == 0 && layout.type == FatType::Fat32 &&
                                                   entry.firstCluster == layout.rootCluster);
    }
  }
  return leadsBack;
}

void DirectoryPrefetch::followedChildren(std::uint32_t cluster, const std::vector<Frame>& path,
                                         std::vector<std::uint32_t>& children) {
  const VolumeLayout& layout = volume_.layout();
  std::vector<Named>& named = named_;
  named.clear();
  for (const DirectoryEntry& entry : entries_) {
    if ((entry.attributes & attrDirectory) == 0 || !volume_.isDataCluster(entry.firstCluster)) {
      continue;
    }
    if (isDotName(entry.name)) continue;
    named.push_back(
        Named{entry.name, entry.firstCluster, static_cast<std::uint32_t>(named.size())});
  }
  if (named.empty()) return;
  // A second entry of one cluster, and a cluster on the path, lead nowhere new.
  std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) {
    return a.cluster != b.cluster ? a.cluster < b.cluster : a.order < b.order;
  });
  named.erase(std::unique(named.begin(), named.end(),
                          [](const Named& a, const Named& b) { return a.cluster == b.cluster; }),
              named.end());
  const auto onPath = [&](std::uint32_t c) {
    if (c == cluster || (layout.type == FatType::Fat32 && c == layout.rootCluster)) return true;
    return std::any_of(path.begin(), path.end(), [&](const Frame& f) { return f.cluster == c; });
  };
  named.erase(std::remove_if(named.begin(), named.end(),
                             [&](const Named& one) { return onPath(one.cluster); }),
              named.end());
  // The walk's order; of two entries of one name, a lookup finds the first.
  std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) {
    const int order = walkOrder(a.name, b.name);
    return order != 0 ? order < 0 : a.order < b.order;
  });
  named.erase(
      std::unique(named.begin(), named.end(),
                  [](const Named& a, const Named& b) { return std::strcmp(a.name, b.name) == 0; }),
      named.end());
  children.reserve(named.size());
  for (const Named& one : named) children.push_back(one.cluster);
}

void DirectoryPrefetch::work() {
  try {
    walk();
  } catch (...) {
    // Out of memory: the helper stops, and the walk reads what it has not read.
    std::lock_guard<std::mutex> lock(mutex_);
    walking_ = false;
    failed_ = true;
    helperWaits_ = false;
  }
}

void DirectoryPrefetch::walk() {
  std::vector<Frame> path;  // the helper's own
  Read read;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (path.empty()) {
      if (!startFrom_) {
        walking_ = false;
        helperWaits_ = true;
        helperWakes_.wait(lock, [&] { return stopping_ || startFrom_.has_value(); });
        helperWaits_ = false;
        continue;
      }
      path.push_back(std::move(*startFrom_));
      startFrom_.reset();
      walking_ = true;
    }
    if (windowFull()) {
      helperWaits_ = true;
      helperWakes_.wait(lock, [&] { return stopping_ || windowHalfEmpty(); });
      helperWaits_ = false;
      continue;
    }
    Frame& top = path.back();
    if (top.next == top.children.size()) {
      path.pop_back();
      continue;
    }
    read.cluster = top.children[top.next++];
    const std::uint32_t parent = top.cluster;
    if (!spare_.empty()) {
      spareBytes_ -= spare_.back().bytes();
      read.listing = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    std::vector<std::uint32_t> children;
    readDirectory(read, parent, path, children);
    lock.lock();
    ++read_;
    readyBytes_ += read.listing.bytes();
    const std::uint32_t cluster = read.cluster;
    ready_.push_back(std::move(read));
    read = Read();
    if (!children.empty()) path.push_back(Frame{cluster, std::move(children), 0});
  }
}

std::size_t DirectoryPrefetch::taken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return taken_;
}

std::size_t DirectoryPrefetch::read() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return read_;
}

}  // namespace kestan::fat
