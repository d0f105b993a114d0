// VMDK images: a sparse extent (grain directory and grain tables, grains plain or compressed as
// in the stream-optimized form) and a descriptor file whose extents (flat, sparse, zero) lie in
// files beside it.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/image/container.h"
#include "platform/image/virtual_disk_parts.h"

namespace kestan::image {

namespace {

constexpr std::uint32_t sectorBytes = 512;
constexpr std::size_t headerBytes = 512;
constexpr std::uint64_t gdAtEnd = 0xFFFFFFFFFFFFFFFF;
constexpr std::uint32_t flagZeroedGrains = 1u << 2;
constexpr std::uint32_t flagCompressed = 1u << 16;
constexpr std::uint32_t flagMarkers = 1u << 17;
constexpr std::uint64_t maxGrainSectors = 2048;  // 1 MiB grains
constexpr std::uint32_t maxTableEntries = 65536;
constexpr std::size_t maxDescriptorBytes = 64 * 1024;
constexpr std::size_t maxExtents = 4096;
// The header of a compressed grain with markers: its first sector and the data's size.
constexpr std::size_t markerBytes = 12;
// What is read of a compressed grain at first, past its marker.
constexpr std::size_t firstReadBytes = 4096;

struct SparseHeader {
  std::uint32_t version = 0;
  std::uint32_t flags = 0;
  std::uint64_t capacity = 0;  // sectors
  std::uint64_t grainSectors = 0;
  std::uint64_t descriptorOffset = 0;  // sectors
  std::uint64_t descriptorSectors = 0;
  std::uint32_t tableEntries = 0;  // entries in each grain table
  std::uint64_t gdOffset = 0;      // sectors
  std::uint16_t compression = 0;
};

void parseHeader(const std::uint8_t* bytes, SparseHeader& header) {
  header.version = read32(bytes + 4);
  header.flags = read32(bytes + 8);
  header.capacity = read64(bytes + 12);
  header.grainSectors = read64(bytes + 20);
  header.descriptorOffset = read64(bytes + 28);
  header.descriptorSectors = read64(bytes + 36);
  header.tableEntries = read32(bytes + 44);
  header.gdOffset = read64(bytes + 56);
  header.compression = read16(bytes + 77);
}

// A sparse extent, a grain at a time: the grain directory points at grain tables, which point
// at grains, plain or compressed.
class SparseExtent final : public ChunkedDisk {
 public:
  SparseExtent(std::shared_ptr<const ImageSource> file, const SparseHeader& header,
               std::size_t tablePieces, std::size_t inflatedBytes)
      : ChunkedDisk(header.capacity * sectorBytes, header.grainSectors * sectorBytes),
        file_(std::move(file)),
        tables_(file_, TableCache::defaultPieceBytes, tablePieces),
        header_(header),
        directoryEntries_((header.capacity + header.grainSectors * header.tableEntries - 1) /
                          (header.grainSectors * header.tableEntries)),
        inflated_(static_cast<std::size_t>(header.grainSectors * sectorBytes), true, fetchGrain,
                  this, inflatedBytes) {
    // A small grain directory (up to disks of 512 GiB with grains of 64 KiB) is held whole,
    // so that finding a grain reads one table entry, not two, through the shared cache.
    const std::uint64_t directoryBytes = directoryEntries_ * 4;
    if (directoryBytes <= heldDirectoryBytes) {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(directoryBytes));
      if (readExact(*file_, header_.gdOffset * sectorBytes, bytes.size(), bytes.data())) {
        directory_.resize(static_cast<std::size_t>(directoryEntries_));
        for (std::size_t i = 0; i < directory_.size(); ++i) directory_[i] = read32(&bytes[i * 4]);
      }
    }
  }

  bool costlyReads() const override { return (header_.flags & flagCompressed) != 0; }

 protected:
  std::size_t readChunk(std::uint64_t chunk, std::uint64_t inChunk, std::size_t count,
                        std::uint8_t* out) const override {
    if ((header_.flags & flagCompressed) != 0) {
      // A grain inflated already is read without finding where it lies.
      const ChunkInflater::Held held = inflated_.copyHeld(chunk, inChunk, count, out);
      if (held != ChunkInflater::Held::No) return held == ChunkInflater::Held::Copied ? count : 0;
    }
    std::uint32_t grain = 0;
    if (!locate(chunk, grain)) return 0;
    // No table or no grain: never written, so zeros (a parent is not followed).
    if (grain == 0 || (grain == 1 && (header_.flags & flagZeroedGrains) != 0)) {
      std::memset(out, 0, count);
      return count;
    }
    const std::uint64_t at = std::uint64_t{grain} * sectorBytes;
    if ((header_.flags & flagCompressed) == 0) return file_->readInto(at + inChunk, count, out);
    return inflated_.copy(chunk, at, inChunk, count, out) ? count : 0;
  }

  void hintChunk(std::uint64_t chunk, std::uint64_t end) const override {
    std::uint32_t grain = 0;
    if (!locate(chunk, grain) || grain == 0 || grain == 1) return;
    const std::uint64_t at = std::uint64_t{grain} * sectorBytes;
    // A compressed grain is inflated by the thread that reads it.
    if ((header_.flags & flagCompressed) == 0) file_->willNeed(at, end);
  }

  void keepChunks(std::uint64_t first, std::uint64_t last) const override {
    if ((header_.flags & flagCompressed) != 0) inflated_.keep(first, last);
  }

 private:
  // The grain that holds chunk, as its grain table gives it (0: none); false when the tables
  // cannot be read.
  bool locate(std::uint64_t chunk, std::uint32_t& grain) const {
    const std::uint64_t table = chunk / header_.tableEntries;
    if (table >= directoryEntries_) return false;
    bool ok = true;
    const std::uint32_t tableSector =
        !directory_.empty() ? directory_[static_cast<std::size_t>(table)]
                            : tables_.le32(header_.gdOffset * sectorBytes + table * 4, ok);
    if (!ok) return false;
    grain = 0;
    if (tableSector != 0) {
      grain = tables_.le32(
          std::uint64_t{tableSector} * sectorBytes + (chunk % header_.tableEntries) * 4, ok);
      if (!ok) return false;
    }
    return true;
  }

  static bool fetchGrain(const void* owner, std::uint64_t at, std::vector<std::uint8_t>& packed) {
    return static_cast<const SparseExtent*>(owner)->packedGrain(at, packed);
  }

  // The compressed bytes of the grain at at.
  bool packedGrain(std::uint64_t at, std::vector<std::uint8_t>& packed) const {
    // A compressed grain never needs much more room than the grain itself.
    const std::uint64_t most = chunkBytes() + chunkBytes() / 2 + 1024;
    std::uint64_t start = at;
    std::uint64_t size = 0;
    if ((header_.flags & flagMarkers) != 0) {
      // The marker and the first bytes of the data in one read, which most grains need no
      // more than.
      if (at >= file_->size()) return false;
      const std::size_t first = static_cast<std::size_t>(
          std::min<std::uint64_t>(markerBytes + firstReadBytes, file_->size() - at));
      packed.resize(first);
      const std::size_t got = file_->readInto(at, first, packed.data());
      if (got < markerBytes) return false;
      size = read32(packed.data() + 8);
      start = at + markerBytes;
      if (size == 0 || size > most || !within(start, size, file_->size())) return false;
      const std::size_t held = std::min<std::size_t>(got - markerBytes, size);
      packed.erase(packed.begin(), packed.begin() + markerBytes);
      packed.resize(static_cast<std::size_t>(size));
      return held == size ||
             readExact(*file_, start + held, packed.size() - held, packed.data() + held);
    } else {
      if (at >= file_->size()) return false;
      size = std::min(most, file_->size() - at);
    }
    packed.resize(static_cast<std::size_t>(size));
    return readExact(*file_, start, packed.size(), packed.data());
  }

  std::shared_ptr<const ImageSource> file_;
  TableCache tables_;  // the grain directory and the grain tables
  SparseHeader header_;
  std::uint64_t directoryEntries_;
  static constexpr std::uint64_t heldDirectoryBytes = 64 * 1024;
  // The grain directory where it is held, else empty; set when opened, only read after.
  std::vector<std::uint32_t> directory_;
  ChunkInflater inflated_;
};

// Checks a sparse extent's header (the one at the end of a stream-optimized file where the
// first points there) and opens it.
std::shared_ptr<const ImageSource> openSparse(
    std::shared_ptr<const ImageSource> file, const std::string& name, SparseHeader& header,
    std::string& refusal, std::size_t tablePieces = TableCache::defaultPieces,
    std::size_t inflatedBytes = ChunkInflater::defaultCacheBytes) {
  const std::string prefix = "VMDK image: " + name + " ";
  std::uint8_t bytes[headerBytes];
  if (!readExact(*file, 0, headerBytes, bytes) || std::memcmp(bytes, "KDMV", 4) != 0) {
    refusal = prefix + "is not a sparse extent";
    return nullptr;
  }
  parseHeader(bytes, header);
  const std::uint64_t fileSize = file->size();
  if (header.gdOffset == gdAtEnd) {
    // Stream-optimized: the header that counts is the footer's, a sector before the end.
    if (fileSize < 3 * headerBytes ||
        !readExact(*file, fileSize - 2 * headerBytes, headerBytes, bytes) ||
        std::memcmp(bytes, "KDMV", 4) != 0) {
      refusal = prefix + "has no footer (a stream-optimized image cut short)";
      return nullptr;
    }
    const std::uint64_t descriptorOffset = header.descriptorOffset;
    const std::uint64_t descriptorSectors = header.descriptorSectors;
    parseHeader(bytes, header);
    header.descriptorOffset = descriptorOffset;
    header.descriptorSectors = descriptorSectors;
  }
  if (header.version < 1 || header.version > 3) {
    refusal = prefix + "has sparse extent version " + std::to_string(header.version) + ", not read";
    return nullptr;
  }
  if ((header.flags & flagCompressed) != 0 && header.compression != 1) {
    refusal = prefix + "uses compression method " + std::to_string(header.compression) +
              ", not read (only deflate is)";
    return nullptr;
  }
  if (header.grainSectors == 0 || header.grainSectors > maxGrainSectors ||
      (header.grainSectors & (header.grainSectors - 1)) != 0 || header.tableEntries == 0 ||
      header.tableEntries > maxTableEntries) {
    refusal = prefix + "has a grain size or grain table size that is not usable";
    return nullptr;
  }
  const std::uint64_t span = header.grainSectors * header.tableEntries;
  if (header.capacity > (UINT64_MAX / sectorBytes) - span) {
    refusal = prefix + "has a capacity that is not usable";
    return nullptr;
  }
  const std::uint64_t directoryBytes = (header.capacity + span - 1) / span * 4;
  if (header.gdOffset > UINT64_MAX / sectorBytes ||
      !within(header.gdOffset * sectorBytes, directoryBytes, fileSize)) {
    refusal = prefix + "has its grain directory outside the file";
    return nullptr;
  }
  return std::make_shared<SparseExtent>(std::move(file), header, tablePieces, inflatedBytes);
}

// One extent of a descriptor's disk.
struct Extent {
  std::uint64_t start = 0;  // bytes into the disk
  std::uint64_t size = 0;
  std::shared_ptr<const ImageSource> source;  // null: reads as zeros
  std::uint64_t offset = 0;                   // where the extent starts in source
};

// The disk a descriptor describes: its extents one after another.
class ExtentDisk final : public ImageSource {
 public:
  ExtentDisk(std::vector<Extent> extents, std::uint64_t size)
      : extents_(std::move(extents)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::span<const std::uint8_t> bytes() const override { return {}; }
  std::span<const std::uint8_t> read(std::uint64_t offset, std::size_t count,
                                     ReadBuffer& buffer) const override {
    std::uint8_t* out = buffer.reserve(count);
    return {out, readInto(offset, count, out)};
  }
  std::size_t readInto(std::uint64_t offset, std::size_t count, std::uint8_t* out) const override {
    if (offset >= size_) return 0;
    if (count > size_ - offset) count = static_cast<std::size_t>(size_ - offset);
    std::size_t done = 0;
    auto it = std::upper_bound(extents_.begin(), extents_.end(), offset,
                               [](std::uint64_t at, const Extent& e) { return at < e.start; });
    if (it == extents_.begin()) return 0;
    --it;
    while (done < count && it != extents_.end()) {
      const std::uint64_t at = offset + done;
      const std::uint64_t inExtent = at - it->start;
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(count - done, it->size - inExtent));
      std::size_t got = piece;
      if (it->source) {
        got = it->source->readInto(it->offset + inExtent, piece, out + done);
      } else {
        std::memset(out + done, 0, piece);
      }
      done += got;
      if (got < piece) break;
      ++it;
    }
    return done;
  }
  bool costlyReads() const override {
    return std::any_of(extents_.begin(), extents_.end(),
                       [](const Extent& e) { return e.source && e.source->costlyReads(); });
  }
  void willReread(std::uint64_t offset, std::uint64_t count) const override {
    forEachPiece(offset, count, [](const Extent& extent, std::uint64_t from, std::uint64_t length) {
      extent.source->willReread(extent.offset + from, length);
    });
  }
  void willNeed(std::uint64_t offset, std::uint64_t count) const override {
    // The extents' pieces, the first last (it is read first).
    struct Piece {
      const Extent* extent;
      std::uint64_t from;
      std::uint64_t length;
    };
    std::vector<Piece> pieces;
    forEachPiece(offset, count,
                 [&](const Extent& extent, std::uint64_t from, std::uint64_t length) {
                   pieces.push_back({&extent, from, length});
                 });
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
      piece->extent->source->willNeed(piece->extent->offset + piece->from, piece->length);
    }
  }

 private:
  // Calls visit(extent, from, length) for each piece of [offset, offset + count) that lies in
  // an extent with a source, in order; from is where the piece starts within its extent.
  template <typename Visit>
  void forEachPiece(std::uint64_t offset, std::uint64_t count, Visit visit) const {
    if (offset >= size_ || count == 0) return;
    count = std::min(count, size_ - offset);
    auto it = std::upper_bound(extents_.begin(), extents_.end(), offset,
                               [](std::uint64_t at, const Extent& e) { return at < e.start; });
    if (it == extents_.begin()) return;
    for (--it; it != extents_.end() && it->start < offset + count; ++it) {
      const std::uint64_t from = std::max(offset, it->start) - it->start;
      const std::uint64_t upTo = std::min(offset + count - it->start, it->size);
      if (it->source && upTo > from) visit(*it, from, upTo - from);
    }
  }

  std::vector<Extent> extents_;  // in order, back to back from 0
  std::uint64_t size_;
};

// The value of key="value" or key=value in a descriptor line, or false.
bool descriptorValue(const std::string& line, const std::string& key, std::string& value) {
  if (line.rfind(key, 0) != 0) return false;
  std::size_t at = key.size();
  while (at < line.size() && line[at] == ' ') ++at;
  if (at >= line.size() || line[at] != '=') return false;
  ++at;
  while (at < line.size() && line[at] == ' ') ++at;
  value = line.substr(at);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return true;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    std::size_t lead = 0;
    while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
    out.push_back(line.substr(lead));
    start = end + 1;
  }
  return out;
}

// A refusal when the descriptor names a parent: snapshots over a parent are not followed.
bool refuseParent(const std::string& text, std::string& refusal) {
  for (const std::string& line : lines(text)) {
    std::string value;
    if (descriptorValue(line, "parentCID", value)) {
      std::string lower = value;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (lower != "ffffffff") {
        refusal = "VMDK image: a snapshot over a parent image (parentCID " + value +
                  "), whose parent is not followed";
        return true;
      }
    }
  }
  return false;
}

bool parseNumber(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// Splits an extent line: ACCESS SECTORS KIND ["FILE" [OFFSET]].
bool splitExtentLine(const std::string& line, std::vector<std::string>& fields) {
  fields.clear();
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size()) break;
    if (line[at] == '"') {
      const std::size_t close = line.find('"', at + 1);
      if (close == std::string::npos) return false;
      fields.push_back(line.substr(at + 1, close - at - 1));
      at = close + 1;
    } else {
      std::size_t end = at;
      while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
      fields.push_back(line.substr(at, end - at));
      at = end;
    }
  }
  return true;
}

std::shared_ptr<const ImageSource> openDescriptor(const std::string& text, const std::string& path,
                                                  ChainState& chain, std::string& refusal) {
  if (refuseParent(text, refusal)) return nullptr;
  std::vector<Extent> extents;
  std::uint64_t size = 0;
  std::vector<std::string> fields;
  // The sparse extents share one table cache's and one inflated-grain cache's worth of memory,
  // so that a disk split into many files needs no more than one in a single file.
  std::size_t sparseExtents = 0;
  for (const std::string& line : lines(text)) {
    if (splitExtentLine(line, fields) && fields.size() >= 3 && fields[2] == "SPARSE")
      ++sparseExtents;
  }
  const std::size_t tablePieces =
      std::max<std::size_t>(2, TableCache::defaultPieces / std::max<std::size_t>(1, sparseExtents));
  const std::size_t inflatedBytes =
      ChunkInflater::defaultCacheBytes / std::max<std::size_t>(1, sparseExtents);
  for (const std::string& line : lines(text)) {
    if (line.rfind("RW ", 0) != 0 && line.rfind("RDONLY ", 0) != 0 &&
        line.rfind("NOACCESS ", 0) != 0)
      continue;
    if (!splitExtentLine(line, fields) || fields.size() < 3) {
      refusal = "VMDK descriptor: the extent line \"" + line + "\" is malformed";
      return nullptr;
    }
    std::uint64_t sectors = 0;
    if (!parseNumber(fields[1], sectors) ||
        sectors > (UINT64_MAX / sectorBytes - size) / sectorBytes) {
      refusal = "VMDK descriptor: the extent line \"" + line + "\" has no usable size";
      return nullptr;
    }
    if (extents.size() >= maxExtents) {
      refusal = "VMDK descriptor: more than " + std::to_string(maxExtents) + " extents";
      return nullptr;
    }
    const std::string& kind = fields[2];
    Extent extent;
    extent.start = size;
    extent.size = sectors * sectorBytes;
    if (fields[0] == "NOACCESS") {
      refusal = "VMDK descriptor: an extent marked NOACCESS cannot be read";
      return nullptr;
    }
    if (kind == "ZERO") {
      // No file: zeros.
    } else if (kind == "FLAT" || kind == "VMFS" || kind == "SPARSE") {
      if (fields.size() < 4 || fields[3].empty()) {
        refusal = "VMDK descriptor: the " + kind + " extent names no file";
        return nullptr;
      }
      const std::string extentPath = besidePath(path, fields[3]);
      std::string error;
      auto file = chain.open ? chain.open(extentPath, error) : nullptr;
      if (!file) {
        refusal = "VMDK descriptor: its extent " + extentPath + " cannot be opened" +
                  (error.empty() ? "" : " (" + error + ")");
        return nullptr;
      }
      if (kind == "SPARSE") {
        SparseHeader header;
        extent.source =
            openSparse(std::move(file), extentPath, header, refusal, tablePieces, inflatedBytes);
        if (!extent.source) return nullptr;
      } else {
        std::uint64_t offsetSectors = 0;
        if (fields.size() >= 5 &&
            (!parseNumber(fields[4], offsetSectors) || offsetSectors > UINT64_MAX / sectorBytes)) {
          refusal = "VMDK descriptor: the extent line \"" + line + "\" has no usable offset";
          return nullptr;
        }
        extent.offset = offsetSectors * sectorBytes;
        extent.source = std::move(file);
      }
    } else {
      refusal = "VMDK descriptor: extents of kind " + kind + " are not read";
      return nullptr;
    }
    size += extent.size;
    if (extent.size > 0) extents.push_back(std::move(extent));
  }
  if (extents.empty()) {
    refusal = "VMDK descriptor: it lists no extent";
    return nullptr;
  }
  return std::make_shared<ExtentDisk>(std::move(extents), size);
}

bool looksLikeVmdkDescriptor(const std::uint8_t* start, std::size_t size) {
  static constexpr char mark[] = "# Disk DescriptorFile";
  return size >= sizeof mark - 1 && std::memcmp(start, mark, sizeof mark - 1) == 0;
}

std::shared_ptr<const ImageSource> openVmdk(std::shared_ptr<const ImageSource> file,
                                            const std::string& path, ChainState& chain,
                                            std::string& refusal) {
  std::uint8_t magic[4] = {};
  if (!readExact(*file, 0, 4, magic)) {
    refusal = "VMDK image: too short";
    return nullptr;
  }
  if (std::memcmp(magic, "COWD", 4) == 0) {
    refusal = "VMDK image: COWD sparse extents are not read; " + convertAdvice(path);
    return nullptr;
  }
  if (std::memcmp(magic, "KDMV", 4) != 0) {
    // A descriptor file: text, small.
    if (file->size() > maxDescriptorBytes) {
      refusal = "VMDK descriptor: larger than " + std::to_string(maxDescriptorBytes) + " bytes";
      return nullptr;
    }
    std::string text(static_cast<std::size_t>(file->size()), '\0');
    if (!readExact(*file, 0, text.size(), reinterpret_cast<std::uint8_t*>(text.data()))) {
      refusal = "VMDK descriptor: cannot be read";
      return nullptr;
    }
    return openDescriptor(text, path, chain, refusal);
  }
  SparseHeader header;
  auto extent = openSparse(file, path, header, refusal);
  if (!extent) return nullptr;
  // The descriptor embedded in a monolithic sparse file says whether it has a parent.
  if (header.descriptorOffset != 0 && header.descriptorSectors != 0 &&
      header.descriptorSectors <= maxDescriptorBytes / sectorBytes &&
      header.descriptorOffset <= UINT64_MAX / sectorBytes &&
      within(header.descriptorOffset * sectorBytes, header.descriptorSectors * sectorBytes,
             file->size())) {
    std::string text(static_cast<std::size_t>(header.descriptorSectors * sectorBytes), '\0');
    if (readExact(*file, header.descriptorOffset * sectorBytes, text.size(),
                  reinterpret_cast<std::uint8_t*>(text.data()))) {
      text.resize(std::strlen(text.c_str()));
      if (refuseParent(text, refusal)) return nullptr;
    }
  }
  return extent;
}

bool recogniseVmdk(const ImageSource& file) {
  std::uint8_t start[32] = {};
  const std::size_t got = file.readInto(0, sizeof start, start);
  return (got >= 4 && (std::memcmp(start, "KDMV", 4) == 0 || std::memcmp(start, "COWD", 4) == 0)) ||
         looksLikeVmdkDescriptor(start, got);
}

}  // namespace

const ContainerFormat& vmdkContainer() {
  static constexpr ContainerFormat format{"VMDK", recogniseVmdk, openVmdk};
  return format;
}

}  // namespace kestan::image
