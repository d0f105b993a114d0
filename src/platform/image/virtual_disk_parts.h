// What the virtual-disk containers share: the disk presented as a run of equal chunks (blocks,
// grains, clusters) that each format maps onto its file, a bounded cache for the tables that
// map them, a shared cache of inflated chunks, and the state of a chain of images (parents,
// backing files, extents) as it is opened. Nothing here writes to any file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/image/container.h"
#include "platform/image/image_source.h"

namespace kestan::image {

// Big-endian fields, as VHD and qcow2 store them.
inline std::uint32_t readBe32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
inline std::uint64_t readBe64(const std::uint8_t* p) {
  return (std::uint64_t{readBe32(p)} << 32) | readBe32(p + 4);
}

// Reads exactly count bytes at offset; false when the file holds fewer there.
bool readExact(const ImageSource& file, std::uint64_t offset, std::size_t count, std::uint8_t* out);

// Whether [offset, offset + count) lies inside a file of fileSize bytes, without overflow.
inline bool within(std::uint64_t offset, std::uint64_t count, std::uint64_t fileSize) {
  return offset <= fileSize && count <= fileSize - offset;
}

// The advice that ends a refusal of an image that a conversion would make readable.
std::string convertAdvice(const std::string& path);

// A virtual disk made of chunks of chunkBytes each (the last may be cut by the disk's size).
// readInto walks the chunks that a read covers and asks the format for each piece; a piece
// that comes back short (a block outside the file, a read that failed, a grain that does not
// inflate) ends the read there, as a short read.
class ChunkedDisk : public ImageSource {
 public:
  ChunkedDisk(std::uint64_t size, std::uint64_t chunkBytes)
      : size_(size), chunkBytes_(chunkBytes) {}
  std::uint64_t size() const final { return size_; }
  std::span<const std::uint8_t> bytes() const final { return {}; }
  std::span<const std::uint8_t> read(std::uint64_t offset, std::size_t count,
                                     ReadBuffer& buffer) const final;
  std::size_t readInto(std::uint64_t offset, std::size_t count, std::uint8_t* out) const final;
  // Hints the chunks the range covers to the format (hintChunk).
  void willNeed(std::uint64_t offset, std::uint64_t count) const final;
  // Passes the chunks the range covers on to the format (keepChunks).
  void willReread(std::uint64_t offset, std::uint64_t count) const final;

 protected:
  std::uint64_t chunkBytes() const { return chunkBytes_; }
  // The first end bytes of chunk will be read soon: a chunk stored as it is passes the hint
  // on to the file under it. By default nothing is done.
  virtual void hintChunk(std::uint64_t /*chunk*/, std::uint64_t /*end*/) const {}
  // Chunks first to last will be read over and over: a format that inflates its chunks keeps
  // them (ChunkInflater::keep). By default nothing is done.
  virtual void keepChunks(std::uint64_t /*first*/, std::uint64_t /*last*/) const {}
  // Copies count bytes from within bytes into chunk (count never reaches past the chunk's end
  // or the disk's) to out; returns how many it could, from the start.
  virtual std::size_t readChunk(std::uint64_t chunk, std::uint64_t inChunk, std::size_t count,
                                std::uint8_t* out) const = 0;

 private:
  std::uint64_t size_;
  std::uint64_t chunkBytes_;
};

// A bounded cache of pieces of a file, for the tables that map a virtual disk: a lookup reads
// the piece that holds the entry (pieceBytes, aligned) when it is not held, dropping the piece
// used longest ago when maxPieces are held. Safe to use from several threads at once: the
// pieces are split by number into shards of their own lock (of 4 pieces at least), so that
// threads looking up entries of different pieces seldom meet on one.
class TableCache {
 public:
  static constexpr std::size_t defaultPieceBytes = 64 * 1024;
  static constexpr std::size_t defaultPieces = 32;

  explicit TableCache(std::shared_ptr<const ImageSource> file,
                      std::size_t pieceBytes = defaultPieceBytes,
                      std::size_t maxPieces = defaultPieces);
  // Copies width bytes at offset to out; false when the file does not hold them all.
  bool copy(std::uint64_t offset, std::size_t width, std::uint8_t* out) const;
  std::uint32_t le32(std::uint64_t offset, bool& ok) const;
  std::uint32_t be32(std::uint64_t offset, bool& ok) const;
  std::uint64_t be64(std::uint64_t offset, bool& ok) const;
  // The memory the pieces hold now.
  std::size_t heldBytes() const;

 private:
  struct Piece {
    std::uint64_t number = UINT64_MAX;  // offset / pieceBytes; none yet
    std::uint64_t lastUse = 0;
    std::size_t size = 0;  // bytes read: short at the file's end or where reading failed
    std::unique_ptr<std::uint8_t[]> data;
  };

  struct Shard {
    std::mutex mutex;
    // All guarded by mutex:
    std::vector<Piece> pieces;
    std::size_t lastPiece = 0;  // the slot used last
    std::uint64_t uses = 0;
  };

  std::shared_ptr<const ImageSource> file_;
  std::size_t pieceBytes_;
  std::size_t shardCount_;
  std::size_t piecesPerShard_;
  std::unique_ptr<Shard[]> shards_;  // each guarded by its own mutex
};

// Compressed chunks (grains, clusters), each inflated whole once into a bounded cache that all
// the threads reading the disk share: a read copies its bytes from the inflated chunk. A chunk
// that no thread holds is marked in progress and inflated outside the lock by the first thread
// that needs it; the others that need it meanwhile wait for it rather than inflate it too. The
// cache holds about cacheBytes of chunks (at least minChunks, at most maxChunks). The chunk read
// least makes room first, so that chunks read over and over (the FAT's, as chains are
// followed) stay while chunks read once or twice (most of the data) pass through; the counts
// are halved every time the cache has inflated as many chunks as it holds, so that chunks no
// longer read make room in the end. Chunks the reader says it reads over and over (keep: a
// volume's table of clusters) go to a part of the cache of their own, at most a quarter of
// it, where they make room only for each other, however many other chunks pass through. A
// damaged chunk is kept with what it could give, so every read past that is short, without
// inflating it again.
class ChunkInflater {
 public:
  // Reads the compressed bytes of a chunk, found at where (a number the format gives the
  // chunk: a file offset, a table entry), into packed; false when they cannot be read.
  using FetchPacked = bool (*)(const void* owner, std::uint64_t where,
                               std::vector<std::uint8_t>& packed);

  static constexpr std::size_t defaultCacheBytes = 16 * 1024 * 1024;
  static constexpr std::size_t minChunks = 1;
  static constexpr std::size_t maxChunks = 1024;

  // wrapped: the chunks are zlib streams (a two-byte header, whose check is done here; the
  // trailing checksum is not checked), else raw deflate. fetch(owner, ...) reads a chunk's
  // compressed bytes.
  ChunkInflater(std::size_t chunkBytes, bool wrapped, FetchPacked fetch, const void* owner,
                std::size_t cacheBytes = defaultCacheBytes);
  ~ChunkInflater();
  ChunkInflater(const ChunkInflater&) = delete;
  ChunkInflater& operator=(const ChunkInflater&) = delete;

  // Chunks first to last are read over and over: they are kept in the cache's kept part from
  // now on. The latest maxKeptRanges ranges are kept (the tables of several volumes of a
  // disk), all in the same part.
  void keep(std::uint64_t first, std::uint64_t last) const;
  static constexpr std::size_t maxKeptRanges = 4;

  // Copies count bytes from inChunk into chunk (at where) to out, inflating the chunk first
  // when the cache does not hold it; false when the chunk's data is damaged or holds fewer
  // bytes.
  bool copy(std::uint64_t chunk, std::uint64_t where, std::uint64_t inChunk, std::size_t count,
            std::uint8_t* out) const;
  // What copyHeld did.
  enum class Held { No, Copied, Short };
  // As copy, where the cache holds chunk inflated already, so that a read of it needs no
  // look-up of where it lies: Copied, or Short where its data is damaged or holds fewer
  // bytes. No (nothing copied) where the cache does not hold it or it is being inflated.
  Held copyHeld(std::uint64_t chunk, std::uint64_t inChunk, std::size_t count,
                std::uint8_t* out) const;

  // How many times a chunk was inflated, and the memory the inflated chunks hold now.
  std::uint64_t inflations() const;
  std::size_t heldBytes() const;

 private:
  struct Slot {
    std::uint64_t chunk = UINT64_MAX;  // none
    bool inflating = false;            // a thread inflates it into data outside the lock
    bool kept = false;                 // in the kept part (a kept chunk's)
    std::uint32_t reads = 0;           // since it was inflated, halved as the shard ages
    unsigned readers = 0;              // threads copying from data outside the lock
    unsigned waiters = 0;              // threads waiting for it to be inflated
    std::uint64_t lastUse = 0;
    std::size_t produced = 0;  // bytes of data the chunk gave
    std::unique_ptr<std::uint8_t[]> data;
  };
  // The cache is split by chunk number into shards of their own lock, so that threads reading
  // different chunks seldom meet on one.
  struct Shard {
    std::mutex mutex;
    std::condition_variable changed;  // a slot's inflating or readers went to none
    // All guarded by mutex (a slot's data is written only by the thread inflating it, outside
    // the lock, and read only once it is inflated, by the threads counted in its readers):
    std::vector<Slot> slots;  // as many as the shard holds; their data allocated when first used
    std::unordered_map<std::uint64_t, std::size_t> index;  // chunk to slot
    // Chunks inflated into each part (0: the other chunks', 1: the kept part) since the reads
    // of its slots were last halved.
    std::size_t sinceAging[2] = {0, 0};
    std::size_t keptRoom = 0;   // slots the kept part may have: a quarter (set when made)
    std::size_t keptSlots = 0;  // slots in the kept part
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keptRanges;  // first and last chunk
    std::size_t waitingForRoom = 0;  // threads waiting for a slot to inflate into
    std::uint64_t uses = 0;
    std::uint64_t inflations = 0;
  };
  // A slot of shard to inflate chunk into: one not used yet, else among those nobody reads or
  // inflates the one read least, of those the one used longest ago; nullptr when all are
  // busy. A kept chunk takes one of the kept part once it has all its room, any other chunk
  // one outside it. Under shard.mutex.
  static Slot* victim(Shard& shard, bool kept);
  // Whether chunk lies in a range kept in shard. Under shard.mutex.
  static bool isKept(const Shard& shard, std::uint64_t chunk);
  // Copies count bytes from inChunk of slot (inflated, of shard, whose lock is held) to out,
  // outside the lock; false where its data holds fewer.
  static bool copyOut(Shard& shard, std::unique_lock<std::mutex>& lock, Slot& slot,
                      std::uint64_t inChunk, std::size_t count, std::uint8_t* out);
  // Inflates chunk's compressed bytes (at where) into data; how many bytes it gave.
  std::size_t inflate(std::uint64_t where, std::uint8_t* data) const;

  std::size_t chunkBytes_;
  bool wrapped_;
  FetchPacked fetch_;
  const void* owner_;
  std::unique_ptr<Shard[]> shards_;  // each guarded by its own mutex
  std::size_t shardCount_;
};

// The longest chain of images (a disk, its parent, the parent's parent...) that is followed.
inline constexpr int maxChainDepth = 64;

// path's folder ("" for a bare name), with its last separator.
std::string folderOf(const std::string& path);
// name as a path beside from: unchanged when absolute, else in from's folder. Backslashes
// (the separator of Windows paths stored in images) become slashes, and "." and ".." parts
// are folded where they can be.
std::string besidePath(const std::string& from, const std::string& name);

// Opens the file at path for a chain: refuses it (false, with reason) when the chain passed it
// already or is too deep, or when the opener cannot open it.
std::shared_ptr<const ImageSource> openInChain(const std::string& path, ChainState& chain,
                                               std::string& reason);

}  // namespace kestan::image
