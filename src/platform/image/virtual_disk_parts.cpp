/*
 * Turns disk images stored in chunks into plain reads by offset, and resolves the names of the
 * files they depend on. ChunkedDisk cuts a read at chunk borders and leaves each piece to
 * readChunk; TableCache serves small table entries from pieces of the file held in memory, and
 * ChunkInflater keeps inflated chunks for reuse. Both caches are split into shards, chosen by
 * number modulo the shard count and each under its own mutex, so threads on different shards do
 * not wait for each other. The path functions give openInChain one spelling per path, by which it
 * refuses to open a path twice.
 */
#include "platform/image/virtual_disk_parts.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "platform/image/deflate_decoder.h"

namespace kestan::image {

bool readExact(const ImageSource& file, std::uint64_t offset, std::size_t count,
               std::uint8_t* out) {
  return file.readInto(offset, count, out) == count;
}

std::string convertAdvice(const std::string& path) {
  // A space would split the path into two arguments, so "my disk.vhdx" is shown as 'my disk.vhdx'
  // with the target 'my disk.vhdx.img'.
  const bool plain = path.find_first_of(" \t'\"\\$`!*?;&|<>()[]{}") == std::string::npos;
  const std::string shown = plain ? path : "'" + path + "'";
  const std::string target = plain ? path + ".img" : "'" + path + ".img'";
  return "convert it with: qemu-img convert -O raw " + shown + " " + target;
}

// ---- ChunkedDisk --------------------------------------------------------------------------------

std::span<const std::uint8_t> ChunkedDisk::read(std::uint64_t offset, std::size_t count,
                                                ReadBuffer& buffer) const {
  std::uint8_t* out = buffer.reserve(count);
  return {out, readInto(offset, count, out)};
}

// Each call to readChunk stays inside one chunk. With chunks of 4096 bytes, 200 bytes at offset
// 4000 become 96 bytes at 4000 in chunk 0, then 104 bytes at 0 in chunk 1.
std::size_t ChunkedDisk::readInto(std::uint64_t offset, std::size_t count,
                                  std::uint8_t* out) const {
  if (offset >= size_) return 0;
  // Comparing with what is left of the disk avoids the sum offset + count, which could overflow.
  if (count > size_ - offset) count = static_cast<std::size_t>(size_ - offset);
  std::size_t done = 0;
  while (done < count) {
    const std::uint64_t at = offset + done;
    const std::uint64_t chunk = at / chunkBytes_;
    const std::uint64_t inChunk = at % chunkBytes_;
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(count - done, chunkBytes_ - inChunk));
    const std::size_t got = readChunk(chunk, inChunk, piece, out + done);
    done += got;
    // Stopping at the first short piece keeps the returned count true: that many bytes from out on
    // are filled without a gap.
    if (got < piece) break;
  }
  return done;
}

void ChunkedDisk::willNeed(std::uint64_t offset, std::uint64_t count) const {
  if (offset >= size_ || count == 0) return;
  count = std::min(count, size_ - offset);
  // A long range is hinted as far as a read-ahead could use it.
  constexpr std::uint64_t mostChunks = 64;
  const std::uint64_t first = offset / chunkBytes_;
  const std::uint64_t last = std::min((offset + count - 1) / chunkBytes_, first + mostChunks - 1);
  for (std::uint64_t chunk = first; chunk <= last; ++chunk) {
    const std::uint64_t chunkEnd = (chunk + 1) * chunkBytes_;
    // end is how far into this chunk the range reaches, counted from the chunk's start. For 200
    // bytes at 4000 with chunks of 4096, chunk 0 gets 4096 and chunk 1 gets 104.
    const std::uint64_t end = std::min(offset + count, chunkEnd) - chunk * chunkBytes_;
    hintChunk(chunk, end);
  }
}

void ChunkedDisk::willReread(std::uint64_t offset, std::uint64_t count) const {
  if (offset >= size_ || count == 0) return;
  count = std::min(count, size_ - offset);
  // Both chunk numbers are inclusive; count is at least 1 here, so the subtraction cannot go below
  // offset.
  keepChunks(offset / chunkBytes_, (offset + count - 1) / chunkBytes_);
}

// ---- TableCache ---------------------------------------------------------------------------------

TableCache::TableCache(std::shared_ptr<const ImageSource> file, std::size_t pieceBytes,
                       std::size_t maxPieces)
    : file_(std::move(file)), pieceBytes_(pieceBytes) {
  // At least one piece is needed, because copy replaces a slot once a shard is full. Ten pieces
  // give 2 shards of 5, and three give 1 shard of 3; the division rounds down, so the total never
  // exceeds maxPieces.
  maxPieces = std::max<std::size_t>(maxPieces, 1);
  shardCount_ = std::clamp<std::size_t>(maxPieces / 4, 1, 8);
  piecesPerShard_ = maxPieces / shardCount_;
  shards_ = std::make_unique<Shard[]>(shardCount_);
}

// The shard's lock is held through the file read and the copy, so two threads that want the same
// piece read it once, and no piece is replaced while its bytes are being taken.
bool TableCache::copy(std::uint64_t offset, std::size_t width, std::uint8_t* out) const {
  const std::uint64_t number = offset / pieceBytes_;
  const std::size_t inPiece = static_cast<std::size_t>(offset % pieceBytes_);
  // An entry that straddles two pieces (a table at an odd offset) is read on its own.
  if (inPiece + width > pieceBytes_) return readExact(*file_, offset, width, out);

  Shard& shard = shards_[number % shardCount_];
  std::lock_guard<std::mutex> lock(shard.mutex);
  std::vector<Piece>& pieces = shard.pieces;
  Piece* piece = nullptr;
  // Neighbouring entries tend to fall in the same piece, so the last one used is tried before the
  // search. The bound matters while the shard is still empty.
  if (shard.lastPiece < pieces.size() && pieces[shard.lastPiece].number == number) {
    piece = &pieces[shard.lastPiece];
  } else {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i].number == number) {
        piece = &pieces[i];
        shard.lastPiece = i;
        break;
      }
    }
  }
  if (piece == nullptr) {
    std::size_t slot = pieces.size();
    // A shard grows up to its share, and after that the piece with the oldest use gives up its
    // slot and its buffer is read over.
    if (pieces.size() < piecesPerShard_) {
      pieces.emplace_back();
      pieces.back().data.reset(new std::uint8_t[pieceBytes_]);
    } else {
      slot = 0;
      for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (pieces[i].lastUse < pieces[slot].lastUse) slot = i;
      }
    }
    piece = &pieces[slot];
    shard.lastPiece = slot;
    piece->number = number;
    // The last piece of a file can be short. size records what was really read, and the check
    // below refuses an entry that runs past it.
    piece->size = file_->readInto(number * pieceBytes_, pieceBytes_, piece->data.get());
  }
  piece->lastUse = ++shard.uses;
  if (inPiece + width > piece->size) return false;
  std::memcpy(out, piece->data.get() + inPiece, width);
  return true;
}

std::uint32_t TableCache::le32(std::uint64_t offset, bool& ok) const {
  std::uint8_t bytes[4];
  ok = copy(offset, 4, bytes);
  // Zero can also be a real entry, so a caller must look at ok to tell it from a failed read.
  return ok ? read32(bytes) : 0;
}

std::uint32_t TableCache::be32(std::uint64_t offset, bool& ok) const {
  std::uint8_t bytes[4];
  ok = copy(offset, 4, bytes);
  return ok ? readBe32(bytes) : 0;
}

std::uint64_t TableCache::be64(std::uint64_t offset, bool& ok) const {
  std::uint8_t bytes[8];
  ok = copy(offset, 8, bytes);
  return ok ? readBe64(bytes) : 0;
}

std::size_t TableCache::heldBytes() const {
  std::size_t held = 0;
  for (std::size_t i = 0; i < shardCount_; ++i) {
    // Shards are locked one after another, so under concurrent reads the sum is not a snapshot of
    // a single moment.
    std::lock_guard<std::mutex> lock(shards_[i].mutex);
    held += shards_[i].pieces.size() * pieceBytes_;
  }
  return held;
}

// ---- ChunkInflater ------------------------------------------------------------------------------

ChunkInflater::ChunkInflater(std::size_t chunkBytes, bool wrapped, FetchPacked fetch,
                             const void* owner, std::size_t cacheBytes)
    : chunkBytes_(chunkBytes), wrapped_(wrapped), fetch_(fetch), owner_(owner) {
  const std::size_t slots =
      std::clamp(cacheBytes / std::max<std::size_t>(chunkBytes, 1), minChunks, maxChunks);
  // Shards of 32 slots at least, so that the threads inflating at once seldom wait for room
  // in one.
  shardCount_ = std::clamp<std::size_t>(slots / 32, 1, 16);
  shards_ = std::make_unique<Shard[]>(shardCount_);
  for (std::size_t i = 0; i < shardCount_; ++i) {
    // The slots are not resized after this, so a Slot pointer stays valid while copy has the lock
    // released. Their buffers are allocated on first use.
    shards_[i].slots.resize(slots / shardCount_);
    shards_[i].index.reserve(slots / shardCount_);
    // A quarter of each shard is set aside for chunks in kept ranges. With fewer than 4 slots this
    // is 0, and copy then treats each chunk as an ordinary one.
    shards_[i].keptRoom = shards_[i].slots.size() / 4;
  }
}

ChunkInflater::~ChunkInflater() = default;

// Neighbouring chunks are spread over the shards, so each shard needs its own copy of the range.
// Chunks already inflated are not moved: a range counts only when copy next inflates a chunk. When
// the list is full the oldest range goes.
void ChunkInflater::keep(std::uint64_t first, std::uint64_t last) const {
  for (std::size_t i = 0; i < shardCount_; ++i) {
    Shard& shard = shards_[i];
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (isKept(shard, first) && isKept(shard, last)) continue;
    if (shard.keptRanges.size() >= maxKeptRanges) shard.keptRanges.erase(shard.keptRanges.begin());
    shard.keptRanges.emplace_back(first, last);
  }
}

bool ChunkInflater::isKept(const Shard& shard, std::uint64_t chunk) {
  for (const auto& [first, last] : shard.keptRanges) {
    if (chunk >= first && chunk <= last) return true;
  }
  return false;
}

// Picks a slot in one of two parts, so ordinary chunks never push out kept ones. With 32 slots the
// kept room is 8: the first eight kept chunks convert ordinary slots, and the ninth replaces one
// of those eight. Within the part an unused slot wins, then the idle one with the fewest reads,
// the older use breaking a tie. Null means that each slot there is busy.
ChunkInflater::Slot* ChunkInflater::victim(Shard& shard, bool kept) {
  // A kept chunk takes a slot from outside the kept part while the part has room to grow.
  const bool fromKept = kept && shard.keptSlots >= shard.keptRoom && shard.keptRoom != 0;
  Slot* best = nullptr;
  for (Slot& slot : shard.slots) {
    if (slot.kept != fromKept) continue;
    if (!slot.data) return &slot;
    if (slot.inflating || slot.readers != 0) continue;
    if (best == nullptr || slot.reads < best->reads ||
        (slot.reads == best->reads && slot.lastUse < best->lastUse)) {
      best = &slot;
    }
  }
  return best;
}

// Runs without the shard's lock and writes only to data, which the caller has reserved. Zero
// stands for a failed fetch or a bad header.
std::size_t ChunkInflater::inflate(std::uint64_t where, std::uint8_t* data) const {
  std::vector<std::uint8_t> packed;
  if (!fetch_(owner_, where, packed)) return 0;
  std::size_t skip = 0;
  if (wrapped_) {
    // The zlib header: deflate, a window zlib can use, the check, no preset dictionary.
    if (packed.size() < 2) return 0;
    const unsigned method = packed[0], flags = packed[1];
    // The bytes 0x78 0x9C pass: the low four bits of 0x78 are 8, the high four are 7, 120 * 256 +
    // 156 = 30876 is 31 * 996, and bit 0x20 of 0x9C is clear.
    if ((method & 0x0F) != 8 || (method >> 4) > 7 || (method * 256 + flags) % 31 != 0 ||
        (flags & 0x20) != 0) {
      return 0;
    }
    skip = 2;
  }
  return inflateRaw(packed.data() + skip, packed.size() - skip, data, chunkBytes_).produced;
}

// Finds the chunk or inflates it, then copies from it. The loop starts over after each wait,
// because the lock was released meanwhile and another thread may have brought the chunk in or
// replaced it.
bool ChunkInflater::copy(std::uint64_t chunk, std::uint64_t where, std::uint64_t inChunk,
                         std::size_t count, std::uint8_t* out) const {
  if (inChunk > chunkBytes_ || count > chunkBytes_ - inChunk) return false;
  Shard& shard = shards_[chunk % shardCount_];
  std::unique_lock<std::mutex> lock(shard.mutex);
  Slot* slot = nullptr;
  for (;;) {
    const auto found = shard.index.find(chunk);
    if (found != shard.index.end()) {
      slot = &shard.slots[found->second];
      if (slot->inflating) {
        // Another thread inflates it: once it is done, it is looked up again (it may have
        // made room for another chunk since).
        ++slot->waiters;
        shard.changed.wait(lock);
        --slot->waiters;
        continue;
      }
      if (slot->reads < UINT32_MAX) ++slot->reads;
      break;
    }
    const bool kept = shard.keptRoom != 0 && isKept(shard, chunk);
    slot = victim(shard, kept);
    if (slot == nullptr) {
      // Every slot is read from or inflated into: one will be done soon.
      ++shard.waitingForRoom;
      shard.changed.wait(lock);
      --shard.waitingForRoom;
      continue;
    }
    // UINT64_MAX marks a slot that holds no chunk. The old index entry must go before the slot
    // changes owner, or a lookup of the old chunk would find the new one's bytes.
    if (slot->chunk != UINT64_MAX) shard.index.erase(slot->chunk);
    if (!slot->data) slot->data.reset(new std::uint8_t[chunkBytes_]);
    if (kept && !slot->kept) {
      slot->kept = true;
      ++shard.keptSlots;
    }
    // Each part ages on its own, once it has inflated as many chunks as it has room for.
    const std::size_t part = kept ? 1 : 0;
    const std::size_t room = kept ? shard.keptRoom : shard.slots.size() - shard.keptSlots;
    // Halving lets chunks that were popular long ago be replaced: with room for 24, the 24th
    // inflation turns a count of 9 into 4. The new chunk gets its count of 1 afterwards, so it is
    // not halved.
    if (++shard.sinceAging[part] >= room) {
      for (Slot& other : shard.slots) {
        if (other.kept == kept) other.reads /= 2;
      }
      shard.sinceAging[part] = 0;
    }
    slot->chunk = chunk;
    // Set together with the index entry before the lock is released: a thread wanting the same
    // chunk then waits for it instead of inflating it again, and victim passes the slot over.
    slot->inflating = true;
    slot->reads = 1;
    shard.index.emplace(chunk, static_cast<std::size_t>(slot - shard.slots.data()));
    ++shard.inflations;
    lock.unlock();
    const std::size_t produced = inflate(where, slot->data.get());
    lock.lock();
    // A chunk that failed or came out short stays in the index with this size, so later copies
    // beyond it fail at once until the slot is reused.
    slot->produced = produced;
    slot->inflating = false;
    // Threads waiting for this chunk and threads waiting for room share one condition variable, so
    // all are woken and each checks again.
    if (slot->waiters != 0 || shard.waitingForRoom != 0) shard.changed.notify_all();
    break;
  }
  // The lock is still held here, so the slot cannot be taken before copyOut counts this thread as
  // a reader.
  return copyOut(shard, lock, *slot, inChunk, count, out);
}

ChunkInflater::Held ChunkInflater::copyHeld(std::uint64_t chunk, std::uint64_t inChunk,
                                            std::size_t count, std::uint8_t* out) const {
  // Short means that the chunk cannot supply these bytes. No means that it is absent or still
  // being inflated; this call never waits for an inflation, nor starts one.
  if (inChunk > chunkBytes_ || count > chunkBytes_ - inChunk) return Held::Short;
  Shard& shard = shards_[chunk % shardCount_];
  std::unique_lock<std::mutex> lock(shard.mutex);
  const auto found = shard.index.find(chunk);
  if (found == shard.index.end()) return Held::No;
  Slot& slot = shard.slots[found->second];
  if (slot.inflating) return Held::No;
  if (slot.reads < UINT32_MAX) ++slot.reads;
  return copyOut(shard, lock, slot, inChunk, count, out) ? Held::Copied : Held::Short;
}

bool ChunkInflater::copyOut(Shard& shard, std::unique_lock<std::mutex>& lock, Slot& slot,
                            std::uint64_t inChunk, std::size_t count, std::uint8_t* out) {
  slot.lastUse = ++shard.uses;
  if (slot.produced < inChunk + count) return false;
  // The reader count keeps victim away from the slot, so the copy can run unlocked and several
  // threads can read one chunk at once. The lock is held again on return.
  ++slot.readers;
  lock.unlock();
  std::memcpy(out, slot.data.get() + inChunk, count);
  lock.lock();
  // Only a thread looking for room can gain from an idle slot, so nobody is woken otherwise.
  if (--slot.readers == 0 && shard.waitingForRoom != 0) shard.changed.notify_all();
  return true;
}

std::uint64_t ChunkInflater::inflations() const {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < shardCount_; ++i) {
    std::lock_guard<std::mutex> lock(shards_[i].mutex);
    total += shards_[i].inflations;
  }
  return total;
}

std::size_t ChunkInflater::heldBytes() const {
  std::size_t held = 0;
  for (std::size_t i = 0; i < shardCount_; ++i) {
    std::lock_guard<std::mutex> lock(shards_[i].mutex);
    for (const Slot& slot : shards_[i].slots) {
      // A buffer counts in full however little was inflated into it, since reuse keeps it
      // allocated.
      if (slot.data) held += chunkBytes_;
    }
  }
  return held;
}

// ---- Chains -------------------------------------------------------------------------------------

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  // The slash is kept so that a name can be appended directly: "a/b.vhd" gives "a/", and "b.vhd"
  // gives an empty string.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

namespace {

// "." parts dropped and "x/.." parts folded; leading ".." parts of a relative path stay.
std::string normalised(const std::string& path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
    } else if (part == ".." && !parts.empty() && parts.back() != "..") {
      // Works on the text alone: "a/../../b" becomes "../b", while "/a/../../b" becomes "/b"
      // because nothing lies above the root.
      parts.pop_back();
    } else if (part == ".." && absolute) {
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string joined = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '/';
    joined += parts[i];
  }
  return joined.empty() ? "." : joined;
}

}  // namespace

// Resolves a name stored in one image against that image's folder: "..\base\p.vhd" named in
// "/vm/disks/c.vhd" gives "/vm/base/p.vhd".
std::string besidePath(const std::string& from, const std::string& name) {
  std::string local = name;
  std::replace(local.begin(), local.end(), '\\', '/');
  // Absolute: from the root, or from a drive's root as a Windows path names it.
  const bool driveRoot = local.size() >= 3 && std::isalpha(static_cast<unsigned char>(local[0])) &&
                         local[1] == ':' && local[2] == '/';
  if ((!local.empty() && local[0] == '/') || driveRoot) return normalised(local);
  return normalised(folderOf(from) + local);
}

std::shared_ptr<const ImageSource> openInChain(const std::string& path, ChainState& chain,
                                               std::string& reason) {
  const std::string key = normalised(path);
  // Comparing normalised paths catches a loop even when an image spells the path differently, as
  // "a/./b" for "a/b".
  if (std::find(chain.paths.begin(), chain.paths.end(), key) != chain.paths.end()) {
    reason = "the chain of images comes back to " + path;
    return nullptr;
  }
  // openVirtualDisk has already put the first image in the list, so it counts towards the depth.
  if (static_cast<int>(chain.paths.size()) >= maxChainDepth) {
    reason = "the chain of images is deeper than " + std::to_string(maxChainDepth);
    return nullptr;
  }
  if (!chain.open) {
    reason = "cannot open " + path;
    return nullptr;
  }
  std::string error;
  auto file = chain.open(path, error);
  if (!file) {
    reason = error.empty() ? "cannot open " + path : error;
    return nullptr;
  }
  // Added only after a successful open, so a failed attempt leaves the chain as it was.
  chain.paths.push_back(key);
  return file;
}

}  // namespace kestan::image
