#include "platform/image/virtual_disk_parts.h"

#include <zlib.h>

#include <algorithm>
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

// ---- InflatedChunks -----------------------------------------------------------------------------

InflatedChunks::InflatedChunks(std::size_t chunkBytes) : chunkBytes_(chunkBytes) {
  held_.resize(std::max<std::size_t>(1, std::min<std::size_t>(16, (1u << 20) / chunkBytes)));
}

bool InflatedChunks::copy(std::uint64_t chunk, std::uint64_t inChunk, std::size_t count,
                          std::uint8_t* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Held& held : held_) {
    if (held.chunk == chunk && inChunk + count <= held.data.size()) {
      held.lastUse = ++uses_;
      std::memcpy(out, held.data.data() + inChunk, count);
      return true;
    }
  }
  return false;
}

void InflatedChunks::keep(std::uint64_t chunk, const std::uint8_t* data, std::size_t size) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Held* slot = &held_[0];
  for (Held& held : held_) {
    if (held.chunk == chunk) {
      if (held.data.size() >= size) return;
      slot = &held;
      break;
    }
    if (held.lastUse < slot->lastUse) slot = &held;
  }
  slot->chunk = chunk;
  slot->lastUse = ++uses_;
  slot->data.assign(data, data + size);
}

std::size_t InflatedChunks::inflateSize(std::uint64_t end) const {
  constexpr std::uint64_t step = 16 * 1024;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(chunkBytes_, (end + step - 1) / step * step));
}

bool inflateExact(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out,
                  std::size_t outSize, bool wrapped) {
  if (inSize > UINT_MAX || outSize > UINT_MAX) return false;
  z_stream stream{};
  if (inflateInit2(&stream, wrapped ? 15 : -15) != Z_OK) return false;
  stream.next_in = const_cast<Bytef*>(in);
  stream.avail_in = static_cast<uInt>(inSize);
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(outSize);
  const int status = inflate(&stream, Z_FINISH);
  const bool full = stream.avail_out == 0;
  inflateEnd(&stream);
  // The output is full when the stream ends with it, or when more would follow (a grain
  // padded past its end): either way every byte asked for came from the data.
  return full && (status == Z_STREAM_END || status == Z_BUF_ERROR || status == Z_OK);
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
  if (!local.empty() && local[0] == '/') return normalised(local);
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
