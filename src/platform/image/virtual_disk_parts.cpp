#include "platform/image/virtual_disk_parts.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

namespace kestan::image {

bool readExact(const ImageSource& file, std::uint64_t offset, std::size_t count,
               std::uint8_t* out) {
  return file.readInto(offset, count, out) == count;
}

std::string convertAdvice(const std::string& path) {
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

std::size_t ChunkedDisk::readInto(std::uint64_t offset, std::size_t count,
                                  std::uint8_t* out) const {
  if (offset >= size_) return 0;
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
    const std::uint64_t end = std::min(offset + count, chunkEnd) - chunk * chunkBytes_;
    hintChunk(chunk, end);
  }
}

// ---- TableCache ---------------------------------------------------------------------------------

TableCache::TableCache(std::shared_ptr<const ImageSource> file, std::size_t pieceBytes,
                       std::size_t maxPieces)
    : file_(std::move(file)),
      pieceBytes_(pieceBytes),
      maxPieces_(std::max<std::size_t>(maxPieces, 1)) {}

bool TableCache::copy(std::uint64_t offset, std::size_t width, std::uint8_t* out) const {
  const std::uint64_t number = offset / pieceBytes_;
  const std::size_t inPiece = static_cast<std::size_t>(offset % pieceBytes_);
  // An entry that straddles two pieces (a table at an odd offset) is read on its own.
  if (inPiece + width > pieceBytes_) return readExact(*file_, offset, width, out);

  std::lock_guard<std::mutex> lock(mutex_);
  Piece* piece = nullptr;
  if (lastPiece_ < pieces_.size() && pieces_[lastPiece_].number == number) {
    piece = &pieces_[lastPiece_];
  } else {
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      if (pieces_[i].number == number) {
        piece = &pieces_[i];
        lastPiece_ = i;
        break;
      }
    }
  }
  if (piece == nullptr) {
    std::size_t slot = pieces_.size();
    if (pieces_.size() < maxPieces_) {
      pieces_.emplace_back();
      pieces_.back().data.reset(new std::uint8_t[pieceBytes_]);
    } else {
      slot = 0;
      for (std::size_t i = 1; i < pieces_.size(); ++i) {
        if (pieces_[i].lastUse < pieces_[slot].lastUse) slot = i;
      }
    }
    piece = &pieces_[slot];
    lastPiece_ = slot;
    piece->number = number;
    piece->size = file_->readInto(number * pieceBytes_, pieceBytes_, piece->data.get());
  }
  piece->lastUse = ++uses_;
  if (inPiece + width > piece->size) return false;
  std::memcpy(out, piece->data.get() + inPiece, width);
  return true;
}

std::uint32_t TableCache::le32(std::uint64_t offset, bool& ok) const {
  std::uint8_t bytes[4];
  ok = copy(offset, 4, bytes);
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
  std::lock_guard<std::mutex> lock(mutex_);
  return pieces_.size() * pieceBytes_;
}

// ---- ChunkInflater ------------------------------------------------------------------------------

struct ChunkInflater::Slot {
  std::mutex mutex;
  std::uint64_t claimed = UINT64_MAX;  // guarded by the inflater's mutex_: the chunk it was
                                       // last handed out for, for the lookup
  std::uint64_t lastUse = 0;           // guarded by the inflater's mutex_
  // All below guarded by mutex: the chunk whose stream this is, and the stream's state.
  std::uint64_t chunk = UINT64_MAX;
  bool streaming = false;  // stream is initialised
  bool ended = false;      // the stream has ended, or failed: produced is all there is
  z_stream stream{};
  std::vector<std::uint8_t> packed;
  std::vector<std::uint8_t> output;  // chunkBytes; its first produced bytes are inflated
  std::size_t produced = 0;

  ~Slot() { reset(); }
  void reset() {
    if (streaming) inflateEnd(&stream);
    streaming = false;
    ended = false;
    produced = 0;
    chunk = UINT64_MAX;
    packed.clear();
  }
};

ChunkInflater::ChunkInflater(std::size_t chunkBytes, bool wrapped, FetchPacked fetch,
                             const void* owner)
    : chunkBytes_(chunkBytes), wrapped_(wrapped), fetch_(fetch), owner_(owner) {
  const std::size_t count =
      std::max<std::size_t>(1, std::min<std::size_t>(16, (1u << 20) / chunkBytes));
  for (std::size_t i = 0; i < count; ++i) slots_.push_back(std::make_unique<Slot>());
}

ChunkInflater::~ChunkInflater() = default;

bool ChunkInflater::copy(std::uint64_t chunk, std::uint64_t where, std::uint64_t inChunk,
                         std::size_t count, std::uint8_t* out) const {
  if (inChunk > chunkBytes_ || count > chunkBytes_ - inChunk) return false;
  const std::size_t end = static_cast<std::size_t>(inChunk) + count;
  Slot* slot = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& candidate : slots_) {
      if (candidate->claimed == chunk) {
        slot = candidate.get();
        break;
      }
      if (slot == nullptr || candidate->lastUse < slot->lastUse) slot = candidate.get();
    }
    slot->claimed = chunk;
    slot->lastUse = ++uses_;
  }
  // Another thread may have taken the slot for another chunk since: the chunk it holds is
  // checked again under its own lock, and the stream started afresh when it is not this one.
  std::lock_guard<std::mutex> lock(slot->mutex);
  if (slot->chunk != chunk) {
    slot->reset();
    if (!fetch_(owner_, where, slot->packed)) return false;
    std::size_t skip = 0;
    if (wrapped_) {
      // The zlib header: deflate, a window zlib can use, the check, no preset dictionary.
      if (slot->packed.size() < 2) return false;
      const unsigned method = slot->packed[0], flags = slot->packed[1];
      if ((method & 0x0F) != 8 || (method >> 4) > 7 || (method * 256 + flags) % 31 != 0 ||
          (flags & 0x20) != 0) {
        return false;
      }
      skip = 2;
    }
    if (slot->packed.size() - skip > UINT_MAX) return false;
    slot->stream = z_stream{};
    if (inflateInit2(&slot->stream, -15) != Z_OK) return false;
    slot->streaming = true;
    slot->chunk = chunk;
    slot->output.resize(chunkBytes_);
    slot->stream.next_in = slot->packed.data() + skip;
    slot->stream.avail_in = static_cast<uInt>(slot->packed.size() - skip);
  }
  if (slot->produced < end && !slot->ended) {
    // As far as the read needs, rounded up to 4 KiB: a later read further into
    // the chunk resumes from there, so inflating ahead of it would only cost the reads that
    // never come (most chunks are read once, a directory from a random place in the chunk).
    constexpr std::size_t step = 4 * 1024;
    const std::size_t target = std::min(chunkBytes_, (end + step - 1) / step * step);
    slot->stream.next_out = slot->output.data() + slot->produced;
    slot->stream.avail_out = static_cast<uInt>(target - slot->produced);
    const int status = inflate(&slot->stream, Z_SYNC_FLUSH);
    slot->produced = target - slot->stream.avail_out;
    // A stream that ends, fails, or has no more input holds no more than it has produced.
    if (status != Z_OK || slot->stream.avail_out != 0) slot->ended = true;
  }
  if (slot->produced < end) return false;
  std::memcpy(out, slot->output.data() + inChunk, count);
  return true;
}

// ---- Chains -------------------------------------------------------------------------------------

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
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
  if (std::find(chain.paths.begin(), chain.paths.end(), key) != chain.paths.end()) {
    reason = "the chain of images comes back to " + path;
    return nullptr;
  }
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
  chain.paths.push_back(key);
  return file;
}

}  // namespace kestan::image
