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

// Compares key a, followed by tailA where hasTailA, with key b in the walk's order: negative
// when a comes first. A key that is the start of another (its directory's parent's) comes
// first.
int compareKeys(const std::vector<std::uint32_t>& a, bool hasTailA, std::uint32_t tailA,
                const std::vector<std::uint32_t>& b, bool hasTailB, std::uint32_t tailB) {
  const std::size_t sizeA = a.size() + (hasTailA ? 1 : 0);
  const std::size_t sizeB = b.size() + (hasTailB ? 1 : 0);
  const std::size_t common = std::min(sizeA, sizeB);
  for (std::size_t i = 0; i < common; ++i) {
    const std::uint32_t x = i < a.size() ? a[i] : tailA;
    const std::uint32_t y = i < b.size() ? b[i] : tailB;
    if (x != y) return x < y ? -1 : 1;
  }
  return sizeA == sizeB ? 0 : (sizeA < sizeB ? -1 : 1);
}

bool keyBefore(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  return compareKeys(a, false, 0, b, false, 0) < 0;
}

}  // namespace

DirectoryPrefetch::DirectoryPrefetch(std::shared_ptr<const ImageSource> image,
                                     const VolumeLayout& layout, const Limits& limits)
    : limits_(limits) {
  const unsigned count = std::clamp(limits.helpers, 1u, maxHelpers);
  for (unsigned i = 0; i < count; ++i) {
    helpers_.push_back(std::make_unique<Helper>(image, layout, limits.fatCacheBlocks));
  }
  // Each helper waits for mutex_, so none starts before all are set up.
  std::lock_guard<std::mutex> lock(mutex_);
  for (unsigned i = 0; i < count; ++i) {
    try {
      Helper& helper = *helpers_[i];
      threads_.emplace_back([this, &helper] { work(helper); });
    } catch (const std::system_error&) {
      // No more threads to be had: those started read ahead; with none, the walk reads alone.
      break;
    }
  }
  if (threads_.empty()) failed_ = true;
}

DirectoryPrefetch::~DirectoryPrefetch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  workWakes_.notify_all();
  roomWakes_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool DirectoryPrefetch::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frontier_.empty() && inFlight_.empty() && !startFrom_ && !failed_;
}

void DirectoryPrefetch::start(std::uint32_t parent, std::vector<std::uint32_t> clusters) {
  if (clusters.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!frontier_.empty() || !inFlight_.empty() || startFrom_ || failed_) return;
  startFrom_ = Frame{Key{++starts_}, {parent}, std::move(clusters), 0};
  walkPlace_.clear();
  if (helpersWaiting_ != 0) workWakes_.notify_one();
}

bool DirectoryPrefetch::windowFull() const {
  return ready_.size() + heldByWalk_ >= limits_.directories ||
         readyBytes_ + heldByWalkBytes_ >= limits_.bytes;
}

bool DirectoryPrefetch::windowHalfEmpty() const {
  return ready_.size() + heldByWalk_ <= limits_.directories / 2 &&
         readyBytes_ + heldByWalkBytes_ <= limits_.bytes / 2;
}

bool DirectoryPrefetch::countsHeld() const {
  return threads_.size() > 1;
}

void DirectoryPrefetch::recycleKey(Key key) {
  // Freed here, the helper's memory would cost the walk more than keeping it (another
  // thread's arena): take hands a window's worth back to the helpers at once.
  if (key.capacity() == 0 || recycledKeys_.size() >= 2 * limits_.directories) return;
  try {
    recycledKeys_.push_back(std::move(key));
  } catch (const std::bad_alloc&) {
  }
}

void DirectoryPrefetch::giveBack() {
  while (!recycled_.empty() && spareBytes_ + recycled_.back().bytes() <= limits_.bytes) {
    spare_.push_back(std::move(recycled_.back()));
    spareBytes_ += spare_.back().bytes();
    recycledBytes_ -= spare_.back().bytes();
    recycled_.pop_back();
  }
  while (!recycledSums_.empty() && spareSums_.size() < limits_.directories) {
    spareSums_.push_back(std::move(recycledSums_.back()));
    recycledSums_.pop_back();
  }
  recycledSums_.clear();
  while (!recycledKeys_.empty() && spareKeys_.size() < 2 * limits_.directories) {
    spareKeys_.push_back(std::move(recycledKeys_.back()));
    recycledKeys_.pop_back();
  }
}

void DirectoryPrefetch::recycleSums(std::unique_ptr<SummedDirectory> summed) {
  if (summed == nullptr || recycledSums_.size() >= limits_.directories) return;
  summed->selection.reset();
  try {
    recycledSums_.push_back(std::move(summed));
  } catch (const std::bad_alloc&) {
  }
}

void DirectoryPrefetch::recycle(DirectoryListing listing) {
  // The buffers kept hold no more than the window does.
  const std::size_t bytes = listing.bytes();
  if (bytes == 0 || bytes > largestKeptBuffer || recycledBytes_ + bytes > limits_.bytes) return;
  try {
    recycled_.push_back(std::move(listing));
    recycledBytes_ += bytes;
  } catch (const std::bad_alloc&) {
    // Not kept: a helper allocates another.
  }
}

DirectoryPrefetch::Known DirectoryPrefetch::learnWalkPlace(std::uint32_t cluster) {
  const Key* key = nullptr;
  for (const InFlight& one : inFlight_) {
    if (one.cluster == cluster) key = one.key;
  }
  Key found;
  if (key == nullptr) {
    // Among the directories the helpers know of and have not started: the walk has gone
    // ahead of them, past those before it. It is looked for a little way ahead of where the
    // helpers are in each directory.
    constexpr std::size_t lookedAt = 1024;
    const auto lookIn = [&](const Frame& frame) {
      const std::size_t end = std::min(frame.children.size(), frame.next + lookedAt);
      for (std::size_t k = frame.next; k < end && key == nullptr; ++k) {
        if (frame.children[k] != cluster) continue;
        found = frame.key;
        found.push_back(static_cast<std::uint32_t>(k));
        key = &found;
      }
    };
    if (startFrom_) lookIn(*startFrom_);
    for (std::size_t i = 0; i < frontier_.size() && key == nullptr; ++i) lookIn(frontier_[i]);
  }
  if (key == nullptr) return Known::No;
  if (keyBefore(walkPlace_, *key)) walkPlace_ = *key;
  return key == &found ? Known::Next : Known::Reading;
}

void DirectoryPrefetch::refill(std::uint32_t cluster, bool missed) {
  std::lock_guard<std::mutex> lock(mutex_);
  refillLocked(cluster, missed);
}

void DirectoryPrefetch::refillLocked(std::uint32_t cluster, bool missed) {
  try {
    const std::size_t held = handedOver_.size();
    for (Read& read : ready_) {
      handedOver_.push_back(std::move(read));
      handedOverBytes_ += handedOver_.back().listing.bytes();
    }
    giveBack();
    // Several helpers finish out of order: in the walk's order, the directories read first
    // come first. One reads in that order. What the walk held is in order already, and what
    // comes over mostly follows it: only the newcomers are sorted, then merged in where they
    // fall among the held ones (the order a sort of the whole would give).
    if (countsHeld()) {
      const auto before = [](const Read& a, const Read& b) { return keyBefore(a.key, b.key); };
      const auto middle = handedOver_.begin() + static_cast<std::ptrdiff_t>(held);
      if (std::is_sorted(handedOver_.begin(), middle, before)) {
        std::stable_sort(middle, handedOver_.end(), before);
        if (held != 0 && middle != handedOver_.end() && before(*middle, *(middle - 1))) {
          std::inplace_merge(handedOver_.begin(), middle, handedOver_.end(), before);
        }
      } else {
        std::stable_sort(handedOver_.begin(), handedOver_.end(), before);
      }
    }
    if (missed && std::none_of(handedOver_.begin(), handedOver_.end(),
                               [&](const Read& read) { return read.cluster == cluster; })) {
      std::size_t passed = 0;
      // Several helpers learn where the walk is, so that they read nothing it has passed. One
      // reads in the walk's order: behind the walk, it reads on (reads that cost little) and
      // gets ahead again where the walk has more to do, while one sent to where the walk is
      // would read each directory as the walk does, at the same moment, from then on.
      if (countsHeld() && learnWalkPlace(cluster) != Known::No) {
        // What the walk has passed is of no use to it.
        while (passed < handedOver_.size() && keyBefore(handedOver_[passed].key, walkPlace_)) {
          ++passed;
        }
      } else if (handedOver_.size() >= limits_.directories || handedOverBytes_ >= limits_.bytes) {
        // A window's worth of directories that the walk neither asks for nor passes: the
        // helpers have gone another way than the walk.
        passed = handedOver_.size();
      }
      for (std::size_t i = 0; i < passed; ++i) {
        handedOverBytes_ -= handedOver_[i].listing.bytes();
        recycle(std::move(handedOver_[i].listing));
        recycleSums(std::move(handedOver_[i].summed));
        recycleKey(std::move(handedOver_[i].key));
      }
      handedOver_.erase(handedOver_.begin(),
                        handedOver_.begin() + static_cast<std::ptrdiff_t>(passed));
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: what the helpers have read is dropped, and the walk reads it itself.
    handedOver_.clear();
    handedOverBytes_ = 0;
  }
  ready_.clear();
  readyBytes_ = 0;
  refilledWith_ = handedOver_.size();
  walkHolds_ = handedOver_.size();
  if (countsHeld()) {
    heldByWalk_ = handedOver_.size();
    heldByWalkBytes_ = handedOverBytes_;
  }
  if (helpersWaiting_ != 0 && windowHalfEmpty()) roomWakes_.notify_all();
}

bool DirectoryPrefetch::waitFor(std::uint32_t cluster) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_ && !failed_) {
    if (std::any_of(ready_.begin(), ready_.end(),
                    [&](const Read& read) { return read.cluster == cluster; })) {
      refillLocked(cluster, false);
      return true;
    }
    // Only for a directory a helper reads, or will read next: where the helpers have not
    // found it yet, the walk reads it itself.
    const Known known = learnWalkPlace(cluster);
    if (known == Known::No) return false;
    walkWaitsFor_ = cluster;
    // A helper held back by the window reads it all the same.
    if (known == Known::Next && helpersWaiting_ != 0) {
      roomWakes_.notify_all();
      workWakes_.notify_one();
    }
    walkWakes_.wait(lock);
    walkWaitsFor_ = 0;
  }
  return false;
}

void DirectoryPrefetch::select(std::shared_ptr<const FileSelection> selection) {
  std::lock_guard<std::mutex> lock(mutex_);
  selection_ = std::move(selection);
}

bool DirectoryPrefetch::take(std::uint32_t cluster, DirectoryListing& listing, Handed* handed) {
  const auto find = [&] {
    std::size_t k = 0;
    while (k < handedOver_.size() && handedOver_[k].cluster != cluster) ++k;
    return k;
  };
  std::size_t k = find();
  if (k == handedOver_.size()) {
    // Everything the helpers have read since, in one go; the buffers done with go back to
    // them.
    refill(cluster, true);
    k = find();
    // Not read (yet): the walk waits where reading costs more than waiting, else reads it.
    if (k == handedOver_.size() && limits_.waitForHelpers && waitFor(cluster)) k = find();
    if (k == handedOver_.size()) return false;
  }
  // The walk has passed the directories before it.
  for (std::size_t i = 0; i < k; ++i) {
    handedOverBytes_ -= handedOver_[i].listing.bytes();
    recycle(std::move(handedOver_[i].listing));
    recycleSums(std::move(handedOver_[i].summed));
    recycleKey(std::move(handedOver_[i].key));
  }
  Read found = std::move(handedOver_[k]);
  recycleKey(std::move(found.key));
  handedOver_.erase(handedOver_.begin(), handedOver_.begin() + static_cast<std::ptrdiff_t>(k) + 1);
  handedOverBytes_ -= found.listing.bytes();
  // Where the window counts what the walk holds: once the walk has gone through half of what
  // it took over, the helpers learn that the window has room, and what they have read since
  // comes over.
  if (countsHeld() && refilledWith_ != 0 && handedOver_.size() <= refilledWith_ / 2) {
    refill(cluster, false);
  }
  if (recycledKeys_.size() >= limits_.directories) {
    std::lock_guard<std::mutex> lock(mutex_);
    giveBack();
    // The helpers hold enough already.
    if (recycledKeys_.size() >= limits_.directories) recycledKeys_.clear();
  }
  if (!found.whole) return false;
  listing = std::move(found.listing);
  if (handed != nullptr) {
    if (found.summed != nullptr) ++takenSummed_;
    handed->summed = std::move(found.summed);
    handed->leadsBack = found.leadsBack;
    handed->parent = found.parent;
  } else {
    recycleSums(std::move(found.summed));
  }
  ++taken_;
  return true;
}

void DirectoryPrefetch::readDirectory(Helper& helper, Read& read,
                                      const std::vector<std::uint32_t>& path,
                                      std::vector<std::uint32_t>& children) {
  if (!readSlots(helper, read)) return;
  // No walk goes deeper than a DOS path reaches (a component and its backslash take two
  // characters at least): a chain of nested directories beyond it is not followed.
  read.parent = path.back();
  read.leadsBack = decodeLeadsBack(helper, read.listing.slots, read.parent);
  if (!read.leadsBack || path.size() >= maxPathLength / 2) return;
  followedChildren(helper, read.cluster, path, children);
}

bool DirectoryPrefetch::readSlots(Helper& helper, Read& read) {
  std::vector<std::uint8_t>& slots = read.listing.slots;
  read.whole = true;
  slots.clear();
  // Read into the buffer of the directory before.
  DirectoryReader reader(helper.volume, DirectoryPlace{false, read.cluster},
                         std::move(helper.buffer));
  std::size_t count = 0;
  while (const std::uint8_t* run = reader.nextSlots(count)) {
    std::size_t used = 0;
    bool ends = false;
    while (used < count && !ends) ends = run[entryBytes * used++] == 0x00;
    if (slots.size() + used * entryBytes > limits_.largestDirectory) {
      read.whole = false;
      slots.clear();
      helper.buffer = reader.takeBuffer();
      return false;
    }
    slots.insert(slots.end(), run, run + used * entryBytes);
    if (ends) break;  // the never-used slot that ends the directory
  }
  helper.buffer = reader.takeBuffer();
  return true;
}

bool DirectoryPrefetch::decodeLeadsBack(Helper& helper, const std::vector<std::uint8_t>& slots,
                                        std::uint32_t parent) {
  // The walk follows a directory whose ".." (among its first two visible entries) leads back
  // to where the helper found it. Past those only directory entries are decoded: the walk
  // decodes the rest itself.
  const VolumeLayout& layout = helper.volume.layout();
  std::vector<DirectoryEntry>& entries = helper.entries;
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

void DirectoryPrefetch::followedChildren(Helper& helper, std::uint32_t cluster,
                                         const std::vector<std::uint32_t>& path,
                                         std::vector<std::uint32_t>& children) {
  const VolumeLayout& layout = helper.volume.layout();
  std::vector<Named>& named = helper.named;
  named.clear();
  for (const DirectoryEntry& entry : helper.entries) {
    if ((entry.attributes & attrDirectory) == 0 ||
        !helper.volume.isDataCluster(entry.firstCluster)) {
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
    return std::find(path.begin(), path.end(), c) != path.end();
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

void DirectoryPrefetch::sumRead(Helper& helper, Read& read,
                                const std::shared_ptr<const FileSelection>& selection,
                                std::unique_ptr<SummedDirectory> summed) {
  if (summed == nullptr) summed = std::make_unique<SummedDirectory>();
  summed->selection = selection;
  DirectorySummary& summary = summed->summary;
  clearSummary(summary);
  summed->index.clear();
  summed->indexed = false;
  DirectoryReader reader(helper.volume, DirectoryPlace{false, read.cluster},
                         std::move(read.listing));
  // A directory read whole by a helper holds far fewer entries than an index takes.
  Gathering gathering{&helper.gathered};
  const bool complete = sumDirectory(
      reader, *selection,
      [](std::uint32_t, const DirectoryEntry& entry) { return !entry.replaced; }, summary,
      &gathering);
  read.listing = reader.takeListing();
  if (!complete || !gathering.whole) return;
  summed->indexed = true;
  summed->subdirectoryEntries = countSubdirectoryEntries(helper.gathered);
  indexSubdirectories(helper.gathered, helper.indexScratch, summed->index);
  read.summed = std::move(summed);
}

void DirectoryPrefetch::hintAhead(Helper& helper, const std::vector<std::uint32_t>& children) {
  const std::size_t count = std::min(children.size(), limits_.hintAhead);
  const std::uint32_t clusterBytes = helper.volume.layout().clusterBytes;
  for (std::size_t k = count; k-- > 0;) {
    helper.volume.willNeed(helper.volume.clusterOffset(children[k]), clusterBytes);
  }
}

void DirectoryPrefetch::work(Helper& helper) {
  try {
    helpWith(helper);
  } catch (...) {
    // Out of memory: the helpers stop, and the walk reads what they have not read.
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
  }
  workWakes_.notify_all();
  roomWakes_.notify_all();
  walkWakes_.notify_all();
}

DirectoryPrefetch::Frame* DirectoryPrefetch::soonest() {
  Frame* best = nullptr;
  for (std::size_t i = 0; i < frontier_.size();) {
    Frame& frame = frontier_[i];
    // Children the walk has passed are not read: the walk has read them itself.
    while (frame.next < frame.children.size() &&
           compareKeys(frame.key, true, static_cast<std::uint32_t>(frame.next), walkPlace_, false,
                       0) < 0) {
      ++frame.next;
    }
    if (frame.next == frame.children.size()) {
      // Pointers into frontier_ are taken after this loop only.
      if (i + 1 != frontier_.size()) frontier_[i] = std::move(frontier_.back());
      frontier_.pop_back();
      continue;
    }
    ++i;
  }
  for (Frame& frame : frontier_) {
    if (best == nullptr ||
        compareKeys(frame.key, true, static_cast<std::uint32_t>(frame.next), best->key, true,
                    static_cast<std::uint32_t>(best->next)) < 0) {
      best = &frame;
    }
  }
  return best;
}

void DirectoryPrefetch::helpWith(Helper& helper) {
  Read read;
  std::vector<std::uint32_t> path;  // of the directory being read, its own
  std::unique_lock<std::mutex> lock(mutex_);
  const auto wait = [&](std::condition_variable& wakes) {
    ++helpersWaiting_;
    wakes.wait(lock);
    --helpersWaiting_;
  };
  while (!stopping_ && !failed_) {
    if (startFrom_ && frontier_.empty() && inFlight_.empty()) {
      frontier_.push_back(std::move(*startFrom_));
      startFrom_.reset();
    }
    Frame* frame = soonest();
    if (frame == nullptr) {
      // Nothing known to read: woken by a start, or by a helper that found subdirectories.
      wait(workWakes_);
      continue;
    }
    // The directory the walk waits for is read whatever the window holds.
    const bool wanted =
        walkWaitsFor_ != 0 && compareKeys(frame->key, true, static_cast<std::uint32_t>(frame->next),
                                          walkPlace_, false, 0) == 0;
    if (windowFull() && !wanted) {
      // Woken when the walk takes what is read; waits again until half the window is free.
      do {
        wait(roomWakes_);
      } while (!stopping_ && !failed_ && !windowHalfEmpty() && walkWaitsFor_ == 0);
      continue;
    }
    const std::size_t index = frame->next++;
    read.cluster = frame->children[index];
    if (read.key.capacity() == 0 && !spareKeys_.empty()) {
      read.key = std::move(spareKeys_.back());
      spareKeys_.pop_back();
    }
    read.key.assign(frame->key.begin(), frame->key.end());
    read.key.push_back(static_cast<std::uint32_t>(index));
    path = frame->path;
    // A helper well ahead of the walk sums what it reads too; one near the walk (or behind
    // it) only reads, which costs it less than the walk's summing costs the walk, until it
    // is ahead again.
    std::shared_ptr<const FileSelection> selection;
    std::unique_ptr<SummedDirectory> sums;
    if (selection_ != nullptr && ready_.size() + walkHolds_ >= limits_.directories / 4) {
      selection = selection_;
      if (!spareSums_.empty()) {
        sums = std::move(spareSums_.back());
        spareSums_.pop_back();
      }
    }
    if (!spare_.empty()) {
      spareBytes_ -= spare_.back().bytes();
      read.listing = std::move(spare_.back());
      spare_.pop_back();
    }
    inFlight_.push_back(InFlight{read.cluster, &read.key});
    lock.unlock();
    std::vector<std::uint32_t> children;
    readDirectory(helper, read, path, children);
    hintAhead(helper, children);
    if (read.whole && selection != nullptr) sumRead(helper, read, selection, std::move(sums));
    selection.reset();
    lock.lock();
    for (std::size_t i = 0; i < inFlight_.size(); ++i) {
      if (inFlight_[i].key == &read.key) {
        inFlight_.erase(inFlight_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    ++read_;
    if (walkWaitsFor_ == read.cluster) walkWakes_.notify_one();
    // A directory the walk has passed is of no use to it, nor is the tree below it.
    if (keyBefore(read.key, walkPlace_)) {
      if (read.listing.bytes() != 0 && read.listing.bytes() <= largestKeptBuffer &&
          spareBytes_ + read.listing.bytes() <= limits_.bytes) {
        spareBytes_ += read.listing.bytes();
        spare_.push_back(std::move(read.listing));
      }
      if (read.summed != nullptr && spareSums_.size() < limits_.directories) {
        spareSums_.push_back(std::move(read.summed));
      }
      read = Read();
      continue;
    }
    if (!children.empty()) {
      path.push_back(read.cluster);
      const bool several = children.size() > 1;
      frontier_.push_back(Frame{read.key, std::move(path), std::move(children), 0});
      path = {};
      if (helpersWaiting_ != 0) {
        if (several) {
          workWakes_.notify_all();
        } else {
          workWakes_.notify_one();
        }
      }
    }
    readyBytes_ += read.listing.bytes();
    ready_.push_back(std::move(read));
    read = Read();
  }
}

std::size_t DirectoryPrefetch::taken() const {
  return taken_;
}

std::size_t DirectoryPrefetch::read() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return read_;
}

}  // namespace kestan::fat
