#include "platform/fat/directory_prefetch.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <span>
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

// compareKeys(a, false, 0, b, false, 0) < 0, in one pass.
bool keyBefore(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

DirectoryPrefetch::Read& DirectoryPrefetch::firstHeld() {
  return heldReads_[handedOver_.back()];
}

void DirectoryPrefetch::hold(Read&& read) {
  std::uint32_t slot = 0;
  if (!heldFree_.empty()) {
    slot = heldFree_.back();
    heldFree_.pop_back();
    heldReads_[slot] = std::move(read);
  } else {
    slot = static_cast<std::uint32_t>(heldReads_.size());
    heldReads_.push_back(std::move(read));
  }
  // Last in the walk's order first: a newcomer mostly goes to the front, past no comparison
  // but the first.
  const Key& key = heldReads_[slot].key;
  auto at = handedOver_.begin();
  if (!handedOver_.empty() && !keyBefore(heldReads_[handedOver_.front()].key, key)) {
    at = std::lower_bound(handedOver_.begin(), handedOver_.end(), key,
                          [&](std::uint32_t held, const Key& wanted) {
                            return keyBefore(wanted, heldReads_[held].key);
                          });
  }
  handedOver_.insert(at, slot);
}

DirectoryPrefetch::Read DirectoryPrefetch::takeFirstHeld() {
  const std::uint32_t slot = handedOver_.back();
  handedOver_.pop_back();
  Read read = std::move(heldReads_[slot]);
  heldFree_.push_back(slot);
  return read;
}

DirectoryPrefetch::DirectoryPrefetch(std::shared_ptr<const ImageSource> image,
                                     const VolumeLayout& layout, const Limits& limits)
    : limits_(limits) {
  const unsigned count = std::clamp(limits.helpers, 1u, maxHelpers);
  for (unsigned i = 0; i < count; ++i) {
    helpers_.push_back(std::make_unique<Helper>(image, layout, limits.fatCacheBlocks));
    // One helper alone claims one directory at a time: it reads in the walk's order, where
    // a batch of siblings would leave the walk's next directory (the first child of the one it
    // entered) to the next batch, and the walk would go on reading itself.
    helpers_.back()->batch.resize(count == 1 ? 1
                                             : std::clamp<std::size_t>(limits.batch, 1, maxBatch));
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

std::size_t DirectoryPrefetch::keptBytes() const {
  // A quarter of the window: more only holds memory (the buffers grow to the largest
  // directories they have held) without saving the helpers an allocation that counts.
  return limits_.bytes / 4;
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
  while (!recycled_.empty() && spareBytes_ + recycled_.back().bytes() <= keptBytes()) {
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
  if (bytes == 0 || bytes > largestKeptBuffer || recycledBytes_ + bytes > keptBytes()) return;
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

void DirectoryPrefetch::dropFirstHeld() {
  Read read = takeFirstHeld();
  handedOverBytes_ -= read.listing.bytes();
  recycle(std::move(read.listing));
  recycleSums(std::move(read.summed));
  recycleKey(std::move(read.key));
}

void DirectoryPrefetch::refill(std::uint32_t cluster, bool missed) {
  std::lock_guard<std::mutex> lock(mutex_);
  refillLocked(cluster, missed);
}

void DirectoryPrefetch::refillLocked(std::uint32_t cluster, bool missed) {
  try {
    // Several helpers finish out of order: each newcomer is put in its place in the walk's
    // order among what the walk holds, which costs one comparison where it comes after all of
    // them (as one helper's reads always do), a search among places otherwise.
    for (Read& read : ready_) {
      handedOverBytes_ += read.listing.bytes();
      hold(std::move(read));
    }
    giveBack();
    if (missed && std::none_of(handedOver_.begin(), handedOver_.end(), [&](std::uint32_t slot) {
          return heldReads_[slot].cluster == cluster;
        })) {
      // Several helpers learn where the walk is, so that they read nothing it has passed. One
      // reads in the walk's order: behind the walk, it reads on (reads that cost little) and
      // gets ahead again where the walk has more to do, while one sent to where the walk is
      // would read each directory as the walk does, at the same moment, from then on.
      if (countsHeld() && learnWalkPlace(cluster) != Known::No) {
        // What the walk has passed is of no use to it.
        while (!handedOver_.empty() && keyBefore(firstHeld().key, walkPlace_)) {
          dropFirstHeld();
        }
      } else if (handedOver_.size() >= limits_.directories || handedOverBytes_ >= limits_.bytes) {
        // A window's worth of directories that the walk neither asks for nor passes: the
        // helpers have gone another way than the walk.
        while (!handedOver_.empty()) dropFirstHeld();
      }
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: what the helpers have read is dropped, and the walk reads it itself.
    handedOver_.clear();
    heldReads_.clear();
    heldFree_.clear();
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
    // From the back, where the directory the walk enters next is.
    std::size_t k = handedOver_.size();
    while (k-- > 0) {
      if (heldReads_[handedOver_[k]].cluster == cluster) return k;
    }
    return handedOver_.size();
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
  // The walk has passed the directories before it: those come off first.
  while (handedOver_.size() > k + 1) dropFirstHeld();
  Read found = takeFirstHeld();
  recycleKey(std::move(found.key));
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
                                      const std::shared_ptr<const FileSelection>& selection,
                                      std::unique_ptr<SummedDirectory> sums,
                                      std::vector<std::uint32_t>& children) {
  const auto began = std::chrono::steady_clock::now();
  const bool whole = readSlots(helper, read);
  noteRead(helper, std::chrono::steady_clock::now() - began);
  if (!whole) return;
  read.parent = path.back();
  if (selection != nullptr) {
    // The sum decodes every entry once: the ".." entry and the subdirectories come from what
    // it gathered.
    sumRead(helper, read, selection, std::move(sums));
    read.leadsBack = gatheredLeadsBack(helper, read.parent);
  } else {
    read.leadsBack = decodeLeadsBack(helper, read.listing.slots, read.parent);
  }
  // No walk goes deeper than a DOS path reaches (a component and its backslash take two
  // characters at least): a chain of nested directories beyond it is not followed.
  if (!read.leadsBack || path.size() >= maxPathLength / 2) return;
  if (selection != nullptr) {
    nameChildren(helper, helper.gathered);
  } else {
    nameChildren(helper, helper.entries);
  }
  followedChildren(helper, read.cluster, path, children);
}

bool DirectoryPrefetch::leadsBackTo(const VolumeLayout& layout, std::uint32_t dotDot,
                                    std::uint32_t parent) {
  return dotDot == parent ||
         (parent == 0 && layout.type == FatType::Fat32 && dotDot == layout.rootCluster);
}

bool DirectoryPrefetch::gatheredLeadsBack(Helper& helper, std::uint32_t parent) {
  const std::vector<GatheredEntry>& gathered = helper.gathered;
  for (std::size_t i = 0; i < 2 && i < gathered.size(); ++i) {
    if (std::strcmp(gathered[i].name, "..") == 0) {
      return leadsBackTo(helper.volume.layout(), gathered[i].firstCluster, parent);
    }
  }
  return false;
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
      leadsBack = leadsBackTo(layout, entry.firstCluster, parent);
    }
  }
  return leadsBack;
}

template <typename Entry>
void DirectoryPrefetch::nameChildren(Helper& helper, const std::vector<Entry>& entries) {
  std::vector<Named>& named = helper.named;
  named.clear();
  for (const Entry& entry : entries) {
    if ((entry.attributes & attrDirectory) == 0 ||
        !helper.volume.isDataCluster(entry.firstCluster)) {
      continue;
    }
    if (isDotName(entry.name)) continue;
    named.push_back(
        Named{entry.name, entry.firstCluster, static_cast<std::uint32_t>(named.size())});
  }
}

void DirectoryPrefetch::followedChildren(Helper& helper, std::uint32_t cluster,
                                         const std::vector<std::uint32_t>& path,
                                         std::vector<std::uint32_t>& children) {
  const VolumeLayout& layout = helper.volume.layout();
  std::vector<Named>& named = helper.named;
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
  // The reader holds the listing's buffer from here on: slots stays valid while it does.
  const std::span<const std::uint8_t> slots(read.listing.slots);
  const FatType type = helper.volume.layout().type;
  DirectoryReader reader(helper.volume, DirectoryPlace{false, read.cluster},
                         std::move(read.listing));
  // A directory read whole by a helper holds far fewer entries than an index takes.
  Gathering gathering{&helper.gathered};
  // The aliases are made once a name needs one: most directories have none.
  bool aliased = false;
  const bool complete = sumDirectory(
      reader, *selection,
      [&](std::uint32_t order, DirectoryEntry& entry) {
        if (!entry.replaced) return true;
        if (!aliased) {
          aliasesOfSlots(slots, type, helper.aliasNames, helper.aliases);
          aliased = true;
        }
        applyAlias(helper.aliases, order, entry);
        return true;
      },
      summary, &gathering);
  read.listing = reader.takeListing();
  if (!complete || !gathering.whole) return;
  summed->indexed = true;
  summed->subdirectoryEntries = countSubdirectoryEntries(helper.gathered);
  indexSubdirectories(helper.gathered, helper.indexScratch, summed->index);
  read.summed = std::move(summed);
}

void DirectoryPrefetch::noteRead(Helper& helper, std::chrono::steady_clock::duration took) {
  // A read that the image answers this fast came from memory; one from a disk takes longer.
  // Each read from memory takes a point off the helper's score and each slower one adds
  // several, so that a helper hints while its reads are slow, and stops once nearly all come
  // from memory (where a hint only costs a system call), until they are slow again.
  constexpr auto fromMemory = std::chrono::microseconds(50);
  constexpr std::uint32_t slowRead = 16;
  if (took >= fromMemory) {
    helper.hintScore = std::min(helper.hintScore + slowRead, Helper::hintScoreCap);
  } else if (helper.hintScore != 0) {
    --helper.hintScore;
  }
}

void DirectoryPrefetch::hintAhead(Helper& helper, const std::vector<std::uint32_t>& children) {
  if (helper.hintScore == 0) return;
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

bool DirectoryPrefetch::claim(Helper& helper, Claimed& claimed, Frame* frame) {
  if (frame == nullptr) frame = soonest();
  if (frame == nullptr) return false;
  const std::size_t index = frame->next++;
  Read& read = claimed.read;
  read.cluster = frame->children[index];
  if (read.key.capacity() == 0 && !spareKeys_.empty()) {
    read.key = std::move(spareKeys_.back());
    spareKeys_.pop_back();
  }
  read.key.assign(frame->key.begin(), frame->key.end());
  read.key.push_back(static_cast<std::uint32_t>(index));
  claimed.path.assign(frame->path.begin(), frame->path.end());
  // A helper sums what it reads while it is ahead of the walk: one helper that summed every
  // directory would be slower than the walk, which would then wait for it.
  claimed.selection.reset();
  if (selection_ != nullptr && ready_.size() + walkHolds_ + helper.claimed >= limits_.sumLead) {
    claimed.selection = selection_;
    if (claimed.sums == nullptr && !spareSums_.empty()) {
      claimed.sums = std::move(spareSums_.back());
      spareSums_.pop_back();
    }
  }
  if (read.listing.bytes() == 0 && !spare_.empty()) {
    spareBytes_ -= spare_.back().bytes();
    read.listing = std::move(spare_.back());
    spare_.pop_back();
  }
  inFlight_.push_back(InFlight{read.cluster, &read.key});
  return true;
}

void DirectoryPrefetch::publish(Claimed& claimed, bool& wakeWalk, std::size_t& newChildren) {
  Read& read = claimed.read;
  for (std::size_t i = 0; i < inFlight_.size(); ++i) {
    if (inFlight_[i].key == &read.key) {
      inFlight_.erase(inFlight_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  ++read_;
  if (walkWaitsFor_ == read.cluster) wakeWalk = true;
  // A directory the walk has passed is of no use to it, nor is the tree below it: its
  // buffers stay with the helper for the next directory.
  if (keyBefore(read.key, walkPlace_)) {
    if (read.summed != nullptr) claimed.sums = std::move(read.summed);
    claimed.children.clear();
    return;
  }
  if (!claimed.children.empty()) {
    claimed.path.push_back(read.cluster);
    newChildren += claimed.children.size();
    frontier_.push_back(Frame{read.key, std::move(claimed.path), std::move(claimed.children), 0});
    claimed.path = {};
    claimed.children = {};
  }
  readyBytes_ += read.listing.bytes();
  ready_.push_back(std::move(read));
  read = Read();
}

void DirectoryPrefetch::helpWith(Helper& helper) {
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
    // The directory the walk waits for is read whatever the window holds, and alone, so
    // that the walk has it as soon as it is read.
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
    // A batch: the directories that come first in the walk's order, claimed under one lock
    // and handed over under one lock, as many as the window has room for.
    helper.claimed = 0;
    const std::size_t most = wanted ? 1 : helper.batch.size();
    // What is claimed counts in the window as what is read does.
    while (helper.claimed < most &&
           (helper.claimed == 0 ||
            ready_.size() + heldByWalk_ + inFlight_.size() < limits_.directories)) {
      // The first is the one found above.
      if (!claim(helper, helper.batch[helper.claimed], helper.claimed == 0 ? frame : nullptr)) {
        break;
      }
      ++helper.claimed;
    }
    lock.unlock();
    for (std::size_t i = 0; i < helper.claimed; ++i) {
      Claimed& claimed = helper.batch[i];
      claimed.children.clear();
      readDirectory(helper, claimed.read, claimed.path, claimed.selection, std::move(claimed.sums),
                    claimed.children);
      hintAhead(helper, claimed.children);
      claimed.selection.reset();
    }
    lock.lock();
    bool wakeWalk = false;
    std::size_t newChildren = 0;
    for (std::size_t i = 0; i < helper.claimed; ++i) {
      publish(helper.batch[i], wakeWalk, newChildren);
    }
    helper.claimed = 0;
    if (wakeWalk) walkWakes_.notify_one();
    if (newChildren != 0 && helpersWaiting_ != 0) {
      if (newChildren > 1) {
        workWakes_.notify_all();
      } else {
        workWakes_.notify_one();
      }
    }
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
