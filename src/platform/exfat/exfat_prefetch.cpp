#include "platform/exfat/exfat_prefetch.h"

#include <chrono>
#include <new>
#include <system_error>
#include <utility>

#include "platform/dos_services.h"

namespace kestan::exfat {

namespace {

// The longest the walk waits for the listing the helper is making: many times what making one
// costs, far less than a helper that is not running leaves the walk waiting.
constexpr std::chrono::milliseconds longestWait(2);

bool sameExtent(const Extent& a, const Extent& b) {
  return a.firstCluster == b.firstCluster && a.dataLength == b.dataLength &&
         a.noFatChain == b.noFatChain;
}

}  // namespace

ListingPrefetch::ListingPrefetch(const ExfatVolume& volume, LocalProbe probe, const Limits& limits)
    : limits_(limits), volume_(volume.sibling()), maker_(volume_, probe) {
  // The walk never enters the root from below.
  readClusters_.insert(volume_.layout().rootCluster);
  try {
    thread_ = std::thread([this] { work(); });
  } catch (const std::system_error&) {
    // No thread to be had: a helper that has stopped, so the walk reads alone from here on.
    failed_ = true;
  }
}

ListingPrefetch::~ListingPrefetch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  helperWakes_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ListingPrefetch::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !walking_ && !startFrom_ && !failed_;
}

void ListingPrefetch::start(std::vector<Extent> children) {
  if (children.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (walking_ || startFrom_ || failed_) return;
  startFrom_ = Frame{std::move(children), 0};
  if (helperWaits_) helperWakes_.notify_one();
}

bool ListingPrefetch::walkMayGoOn() const {
  return read_ >= walkWaitsUntil_ || !walking_ || helperWaits_ || failed_ || stopping_;
}

void ListingPrefetch::wakeWalk() {
  if (walkWaits_ && walkMayGoOn()) walkWakes_.notify_one();
}

bool ListingPrefetch::windowFull() const {
  return ready_.size() >= limits_.directories || readyBytes_ >= limits_.bytes;
}

bool ListingPrefetch::windowHalfEmpty() const {
  return ready_.size() <= limits_.directories / 2 && readyBytes_ <= limits_.bytes / 2;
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
    // Not kept: the helper allocates another.
  }
}

void ListingPrefetch::dropTaken() {
  for (Made& made : handedOver_) recycle(std::move(made.listing));
  handedOver_.clear();
  handedOverBytes_ = 0;
}

bool ListingPrefetch::take(const Extent& extent, std::shared_ptr<Listing>& listing) {
  const auto find = [&] {
    std::size_t k = 0;
    while (k < handedOver_.size() && !sameExtent(handedOver_[k].extent, extent)) ++k;
    return k;
  };
  std::size_t k = find();
  if (k == handedOver_.size()) {
    // Everything the helper has made since, in one go; the listings done with go back to it.
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The directory the helper is making at the moment: the rest of its making costs the walk
      // less than making it again, so the walk waits for it.
      if (making_ && sameExtent(*making_, extent)) {
        // Only so long: a helper that is not running (the machine's processors all busy) would
        // keep the walk waiting, and the walk makes the listing itself sooner.
        walkWaitsUntil_ = read_ + 1;
        walkWaits_ = true;
        walkWakes_.wait_for(lock, longestWait, [&] { return walkMayGoOn(); });
        walkWaits_ = false;
      }
      try {
        for (Made& made : ready_) {
          handedOver_.push_back(std::move(made));
          handedOverBytes_ += handedOver_.back().bytes;
        }
        while (!recycled_.empty() && spare_.size() < limits_.directories &&
               spareBytes_ + recycled_.back()->bytes() <= limits_.bytes) {
          const std::size_t bytes = recycled_.back()->bytes();
          spare_.push_back(std::move(recycled_.back()));
          recycled_.pop_back();
          spareBytes_ += bytes;
          recycledBytes_ -= bytes;
        }
      } catch (const std::bad_alloc&) {
        // Out of memory: what the helper has made is dropped, and the walk makes it itself.
        handedOver_.clear();
        handedOverBytes_ = 0;
      }
      ready_.clear();
      readyBytes_ = 0;
      if (helperWaits_) helperWakes_.notify_one();
    }
    k = find();
    if (k == handedOver_.size()) {
      // Not made (yet). A window's worth of listings the walk does not ask for is dropped: the
      // helper has gone another way than the walk.
      if (handedOver_.size() >= limits_.directories || handedOverBytes_ >= limits_.bytes) {
        dropTaken();
      }
      walkHolds_.store(handedOver_.size(), std::memory_order_relaxed);
      return false;
    }
  }
  // The walk has passed the directories before it.
  for (std::size_t i = 0; i < k; ++i) {
    handedOverBytes_ -= handedOver_[i].bytes;
    recycle(std::move(handedOver_[i].listing));
  }
  Made found = std::move(handedOver_[k]);
  handedOver_.erase(handedOver_.begin(), handedOver_.begin() + static_cast<std::ptrdiff_t>(k) + 1);
  walkHolds_.store(handedOver_.size(), std::memory_order_relaxed);
  handedOverBytes_ -= found.bytes;
  if (!found.whole) return false;
  listing = std::move(found.listing);
  ++taken_;
  return true;
}

void ListingPrefetch::select(std::shared_ptr<const FileSelection> selection,
                             std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  selection_ = std::move(selection);
  selectionGeneration_ = generation;
}

void ListingPrefetch::makeListing(Made& made, std::size_t depth, bool leaveToWalk,
                                  std::vector<Extent>& children, const FileSelection* selection,
                                  std::uint64_t generation) {
  made.whole = false;
  made.bytes = 0;
  if (made.extent.dataLength > limits_.largestDirectory) return;
  if (!made.listing) made.listing = std::make_shared<Listing>();
  Listing& listing = *made.listing;
  // A directory that cannot be read is the walk's to refuse, with its reason.
  if (!maker_.make(made.extent, listing, failure_, leaveToWalk)) return;
  made.whole = true;
  if (selection != nullptr && !leaveToWalk) {
    if (!selection->excludes.empty()) maker_.nameFiles(listing);
    maker_.sum(listing, *selection, listing.summary);
    listing.summedFor = generation;
  }
  made.bytes = listing.bytes();
  // No walk goes deeper than a DOS path reaches (a component and its backslash take two
  // characters at least): a chain of nested directories beyond it is not followed.
  if (depth >= maxPathLength / 2) return;
  subdirectoriesInWalkOrder(listing, places_);
  for (std::uint32_t place : places_) {
    const Extent& child = listing.contents.items[place].extent;
    if (readClusters_.count(child.firstCluster) != 0) continue;
    children.push_back(child);
  }
}

void ListingPrefetch::work() {
  try {
    walk();
  } catch (...) {
    // Out of memory: the helper stops, and the walk makes what it has not taken.
    std::lock_guard<std::mutex> lock(mutex_);
    walking_ = false;
    failed_ = true;
    helperWaits_ = false;
    making_.reset();
    wakeWalk();
  }
}

void ListingPrefetch::walk() {
  std::vector<Frame> path;  // the helper's own
  Made made;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (path.empty()) {
      if (!startFrom_) {
        walking_ = false;
        helperWaits_ = true;
        wakeWalk();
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
      wakeWalk();
      helperWakes_.wait(lock, [&] { return stopping_ || windowHalfEmpty(); });
      helperWaits_ = false;
      continue;
    }
    Frame& top = path.back();
    if (top.next == top.children.size()) {
      path.pop_back();
      continue;
    }
    made.extent = top.children[top.next++];
    const std::size_t depth = path.size();
    // Less than an eighth of the window ahead of the walk, the sets' checksums (and the names
    // of a directory without subdirectories) are left to it.
    const bool leaveToWalk =
        ready_.size() + walkHolds_.load(std::memory_order_relaxed) < limits_.directories / 8;
    if (!made.listing && !spare_.empty()) {
      spareBytes_ -= spare_.back()->bytes();
      made.listing = std::move(spare_.back());
      spare_.pop_back();
    }
    making_ = made.extent;
    const std::shared_ptr<const FileSelection> selection = selection_;
    const std::uint64_t generation = selectionGeneration_;
    lock.unlock();
    std::vector<Extent> children;
    // Two entries of the walk's path may name the same clusters: the helper reads them once.
    const bool fresh = readClusters_.insert(made.extent.firstCluster).second;
    if (fresh) makeListing(made, depth, leaveToWalk, children, selection.get(), generation);
    lock.lock();
    making_.reset();
    if (!fresh) {
      wakeWalk();
      continue;
    }
    ++read_;
    // A listing not made whole goes to the next directory: the walk makes this one itself.
    std::shared_ptr<Listing> unused;
    if (!made.whole) unused = std::move(made.listing);
    readyBytes_ += made.bytes;
    ready_.push_back(std::move(made));
    made = Made();
    made.listing = std::move(unused);
    if (!children.empty()) path.push_back(Frame{std::move(children), 0});
    wakeWalk();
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
