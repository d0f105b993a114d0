#include "platform/exfat/exfat_prefetch.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "platform/dos_services.h"

namespace kestan::exfat {

namespace {

bool sameExtent(const Extent& a, const Extent& b) {
  return a.firstCluster == b.firstCluster && a.dataLength == b.dataLength &&
         a.noFatChain == b.noFatChain;
}

// Whether the directory of key lies on the way to that of below (or is it).
template <typename Key>
bool leadsTo(const Key& key, const Key& below) {
  return key.size <= below.size &&
         std::equal(key.at.begin(), key.at.begin() + key.size, below.at.begin());
}

}  // namespace

ListingPrefetch::ListingPrefetch(const ExfatVolume& volume, LocalProbe probe, const Limits& limits)
    : limits_(limits) {
  const unsigned helpers = std::clamp(limits.helpers, 1u, maxHelpers);
  for (unsigned i = 0; i < helpers; ++i) makers_.push_back(std::make_unique<Maker>(volume, probe));
  // The walk never enters the root from below.
  given_.insert(volume.layout().rootCluster);
  threads_.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      Maker& maker = *makers_[i];
      threads_.emplace_back([this, &maker] { work(maker); });
    } catch (const std::system_error&) {
      // No more threads to be had: fewer helpers, or (none at all) a read-ahead that has
      // stopped, so the walk reads alone from here on.
      if (threads_.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
      }
      break;
    }
  }
}

ListingPrefetch::~ListingPrefetch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  roomWakes_.notify_all();
  workWakes_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool ListingPrefetch::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return known_.empty() && claimed_ == 0 && !failed_;
}

bool ListingPrefetch::wantsBelow(const Extent& parent) const {
  return (missedKnown_ && missedCluster_ == parent.firstCluster) || seenIdle_;
}

void ListingPrefetch::start(const Extent& parent, std::vector<Extent> children) {
  if (children.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_) return;
  const std::size_t knownBefore = known_.size();
  try {
    if (missedKnown_ && missedCluster_ == parent.firstCluster) {
      // A directory the helpers know of that the walk made itself: they go on below it.
      addKnown(missedKey_, children);
    } else if (known_.empty() && claimed_ == 0) {
      Key start;
      start.at[0] = starts_++;
      start.size = 1;
      addKnown(start, children);
    }
  } catch (const std::bad_alloc&) {
    // Not read ahead: the walk makes them itself.
  }
  missedKnown_ = false;
  seenIdle_ = known_.empty() && claimed_ == 0;
  wakeForWork(known_.size() - knownBefore);
}

void ListingPrefetch::wakeForWork(std::size_t added) {
  // One helper for each batch's worth of new directories, as many as wait for them.
  const std::size_t batch = std::max<std::size_t>(limits_.batch, 1);
  for (std::size_t n = 0; n < waitingForWork_ && n * batch < added; ++n) workWakes_.notify_one();
}

void ListingPrefetch::addKnown(const Key& parent, const std::vector<Extent>& children) {
  // Deeper than a key reaches, the walk makes the listings itself.
  if (parent.size == Key::most) return;
  Key key = parent;
  key.at[key.size++] = 0;
  for (const Extent& child : children) {
    if (given_.insert(child.firstCluster).second) {
      known_.emplace(key, child);
      keyOf_.emplace(child.firstCluster, key);
    }
    ++key.at[key.size - 1];
  }
}

void ListingPrefetch::dropPassed() {
  if (floor_.empty()) return;
  for (auto it = known_.begin(); it != known_.end() && it->first < floor_;) {
    // A directory on the walk's way is behind it, not what lies below it.
    if (leadsTo(it->first, floor_)) {
      ++it;
      continue;
    }
    keyOf_.erase(it->second.firstCluster);
    it = known_.erase(it);
  }
}

bool ListingPrefetch::windowFull() const {
  return ready_.size() + claimed_ + walkHolds_ >= limits_.directories ||
         readyBytes_ + walkHoldsBytes_ >= limits_.bytes;
}

bool ListingPrefetch::windowHalfEmpty() const {
  return ready_.size() + claimed_ + walkHolds_ <= limits_.directories / 2 &&
         readyBytes_ + walkHoldsBytes_ <= limits_.bytes / 2;
}

void ListingPrefetch::recycle(std::shared_ptr<Listing> listing) {
  // The listings kept hold no more than the window does.
  if (!listing || listing.use_count() != 1 || recycled_.size() >= limits_.directories) return;
  const std::size_t bytes = listing->bytes();
  if (recycledBytes_ + bytes > limits_.bytes) return;
  try {
    recycled_.push_back(std::move(listing));
    recycledBytes_ += bytes;
  } catch (const std::bad_alloc&) {
    // Not kept: a helper allocates another.
  }
}

void ListingPrefetch::dropHeldBefore(const Key* key) {
  for (; heldFrom_ < handedOver_.size() && (key == nullptr || handedOver_[heldFrom_].key < *key);
       ++heldFrom_) {
    handedOverBytes_ -= handedOver_[heldFrom_].bytes;
    recycle(std::move(handedOver_[heldFrom_].listing));
  }
}

std::size_t ListingPrefetch::heldAt(std::uint32_t cluster) const {
  for (std::size_t i = heldFrom_; i < handedOver_.size(); ++i) {
    if (handedOver_[i].extent.firstCluster == cluster) return i;
  }
  return std::string::npos;
}

void ListingPrefetch::takeOver() {
  try {
    handedOver_.erase(handedOver_.begin(),
                      handedOver_.begin() + static_cast<std::ptrdiff_t>(heldFrom_));
    heldFrom_ = 0;
    const std::size_t before = handedOver_.size();
    for (Made& made : ready_) {
      // What the walk has passed since it was made is of no more use.
      if (!floor_.empty() && !(floor_ < made.key)) {
        recycle(std::move(made.listing));
        continue;
      }
      handedOverBytes_ += made.bytes;
      handedOver_.push_back(std::move(made));
    }
    // Each helper's batch in the walk's order, the batches side by side: all in its order.
    const auto byKey = [](const Made& a, const Made& b) { return a.key < b.key; };
    const auto middle = handedOver_.begin() + static_cast<std::ptrdiff_t>(before);
    std::sort(middle, handedOver_.end(), byKey);
    std::inplace_merge(handedOver_.begin(), middle, handedOver_.end(), byKey);
    while (!recycled_.empty() && spare_.size() < limits_.directories &&
           spareBytes_ + recycled_.back()->bytes() <= limits_.bytes) {
      const std::size_t bytes = recycled_.back()->bytes();
      spare_.push_back(std::move(recycled_.back()));
      recycled_.pop_back();
      spareBytes_ += bytes;
      recycledBytes_ -= bytes;
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: what the helpers have made is dropped, and the walk makes it itself.
    handedOver_.clear();
    heldFrom_ = 0;
    handedOverBytes_ = 0;
  }
  ready_.clear();
  readyBytes_ = 0;
}

void ListingPrefetch::report() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (floor_ < lastTaken_) {
      floor_ = lastTaken_;
      dropPassed();
    }
    takeOver();
    // A window's worth of listings while the walk makes a directory the helpers do not know of
    // is dropped: they have gone another way than the walk.
    if (!missedKnown_ && !floorStale_ &&
        (handedOver_.size() >= limits_.directories || handedOverBytes_ >= limits_.bytes)) {
      dropHeldBefore(nullptr);
    }
    walkHolds_ = handedOver_.size() - heldFrom_;
    seenIdle_ = known_.empty() && claimed_ == 0 && !failed_;
    walkHoldsBytes_ = handedOverBytes_;
    reportedHolds_ = walkHolds_;
    floorStale_ = false;
    wake = waitingForRoom_ != 0 && windowHalfEmpty();
  }
  if (wake) roomWakes_.notify_all();
}

bool ListingPrefetch::take(const Extent& extent, std::shared_ptr<Listing>& listing) {
  std::size_t held = heldAt(extent.firstCluster);
  if (held == std::string::npos) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Where the walk is, when the helpers know the directory: nothing before it is made.
      const auto known = keyOf_.find(extent.firstCluster);
      missedKnown_ = false;
      if (known != keyOf_.end()) {
        missedKey_ = known->second;
        missedCluster_ = extent.firstCluster;
        missedKnown_ = true;
        if (lastTaken_ < missedKey_) lastTaken_ = missedKey_;
      }
    }
    dropHeldBefore(&lastTaken_);
    report();
    held = heldAt(extent.firstCluster);
    if (held == std::string::npos) {
      floorStale_ = true;
      return false;
    }
  }
  // The walk has passed the directories before it.
  dropHeldBefore(&handedOver_[held].key);
  Made made = std::move(handedOver_[held]);
  heldFrom_ = held + 1;
  lastTaken_ = made.key;
  handedOverBytes_ -= made.bytes;
  if (floorStale_ || (handedOver_.size() - heldFrom_) * 2 <= reportedHolds_) report();
  if (!made.whole || !sameExtent(made.extent, extent)) {
    recycle(std::move(made.listing));
    return false;
  }
  listing = std::move(made.listing);
  ++taken_;
  return true;
}

void ListingPrefetch::select(std::shared_ptr<const FileSelection> selection,
                             std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  selection_ = std::move(selection);
  selectionGeneration_ = generation;
}

void ListingPrefetch::makeListing(Maker& maker, Claim& claim, const FileSelection* selection,
                                  std::uint64_t generation) {
  Made& made = claim.made;
  made.whole = false;
  made.bytes = 0;
  if (made.extent.dataLength > limits_.largestDirectory) return;
  if (!made.listing) made.listing = std::make_shared<Listing>();
  Listing& listing = *made.listing;
  // A directory that cannot be read is the walk's to refuse, with its reason.
  if (!maker.maker.make(made.extent, listing, maker.failure, false)) return;
  made.whole = true;
  if (selection != nullptr) {
    if (!selection->excludes.empty()) maker.maker.nameFiles(listing);
    maker.maker.sum(listing, *selection, listing.summary);
    listing.summedFor = generation;
  }
  made.bytes = listing.bytes();
  // No walk goes deeper than a DOS path reaches (a component and its backslash take two
  // characters at least): a chain of nested directories beyond it is not followed.
  if (made.key.size - 1 >= maxPathLength / 2) return;
  subdirectoriesInWalkOrder(listing, maker.places);
  for (std::uint32_t place : maker.places) {
    claim.children.push_back(listing.contents.items[place].extent);
  }
}

void ListingPrefetch::work(Maker& maker) {
  try {
    run(maker);
  } catch (...) {
    // Out of memory: the helpers stop, and the walk makes what it has not taken.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failed_ = true;
      claimed_ -= maker.claimed;
      maker.claimed = 0;
    }
    roomWakes_.notify_all();
    workWakes_.notify_all();
  }
}

void ListingPrefetch::run(Maker& maker) {
  std::vector<Claim>& batch = maker.batch;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_ && !failed_) {
    if (windowFull()) {
      ++waitingForRoom_;
      roomWakes_.wait(lock, [&] { return stopping_ || failed_ || windowHalfEmpty(); });
      --waitingForRoom_;
      continue;
    }
    dropPassed();
    if (known_.empty()) {
      ++waitingForWork_;
      workWakes_.wait(lock, [&] { return stopping_ || failed_ || !known_.empty(); });
      --waitingForWork_;
      continue;
    }
    // The first of what is known, no more than the window has room for.
    const std::size_t room = limits_.directories - (ready_.size() + claimed_ + walkHolds_);
    const std::size_t count =
        std::min({std::max<std::size_t>(limits_.batch, 1), room, known_.size()});
    batch.resize(count);
    auto next = known_.begin();
    // A directory on the walk's way that the walk has entered is made for what lies below it.
    for (Claim& claim : batch) {
      claim.made.key = next->first;
      claim.made.extent = next->second;
      claim.children.clear();
      if (!claim.made.listing && !spare_.empty()) {
        spareBytes_ -= spare_.back()->bytes();
        claim.made.listing = std::move(spare_.back());
        spare_.pop_back();
      }
      next = known_.erase(next);
    }
    claimed_ += count;
    maker.claimed = count;
    const std::shared_ptr<const FileSelection> selection = selection_;
    const std::uint64_t generation = selectionGeneration_;
    lock.unlock();
    for (Claim& claim : batch) makeListing(maker, claim, selection.get(), generation);
    lock.lock();
    claimed_ -= maker.claimed;
    maker.claimed = 0;
    const std::size_t knownBefore = known_.size();
    for (Claim& claim : batch) {
      ++read_;
      keyOf_.erase(claim.made.extent.firstCluster);
      const bool passed = !floor_.empty() && !(floor_ < claim.made.key);
      if (!passed || leadsTo(claim.made.key, floor_)) addKnown(claim.made.key, claim.children);
      if (!passed && claim.made.whole) {
        readyBytes_ += claim.made.bytes;
        ready_.push_back(std::move(claim.made));
        claim.made = Made();
      } else if (claim.made.listing && spare_.size() < limits_.directories) {
        // A listing not made whole, or one the walk has passed, goes to the next directory.
        spareBytes_ += claim.made.listing->bytes();
        spare_.push_back(std::move(claim.made.listing));
      }
      claim.made.listing.reset();
    }
    batch.clear();
    if (known_.size() > knownBefore) wakeForWork(known_.size() - knownBefore);
  }
}

std::size_t ListingPrefetch::taken() const {
  return taken_;
}

std::size_t ListingPrefetch::read() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return read_;
}

}  // namespace kestan::exfat
