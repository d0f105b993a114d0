// qcow2 images, versions 2 and 3: L1 and L2 tables over clusters, zero and compressed clusters,
// and a backing file (raw or another image) for the clusters the image does not hold.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/image/container.h"
#include "platform/image/virtual_disk_parts.h"

namespace kestan::image {

namespace {

constexpr std::size_t headerV2Bytes = 72;
constexpr std::size_t headerV3Bytes = 104;
constexpr std::uint64_t offsetMask = 0x00FFFFFFFFFFFE00;  // bits 9 to 55 of a table entry
constexpr std::uint64_t compressedBit = std::uint64_t{1} << 62;
constexpr std::uint64_t zeroBit = 1;
constexpr std::uint32_t maxBackingName = 1023;

// The incompatible feature bits read here: dirty (refcounts may be stale; reading does not
// use them), corrupt (reading is what the format still allows), and compression type, when the
// type is zlib after all.
constexpr std::uint64_t incompatibleDirty = 1;
constexpr std::uint64_t incompatibleCorrupt = 2;
constexpr std::uint64_t incompatibleDataFile = 4;
constexpr std::uint64_t incompatibleCompression = 8;
constexpr std::uint64_t incompatibleExtendedL2 = 16;

constexpr std::uint32_t extensionEnd = 0;
constexpr std::uint32_t extensionBackingFormat = 0xE2792ACA;

class Qcow2Disk final : public ChunkedDisk {
 public:
  Qcow2Disk(std::shared_ptr<const ImageSource> file, std::uint64_t size, std::uint32_t clusterBits,
            std::uint64_t l1Offset, std::uint32_t l1Entries, bool zeroFlag,
            std::shared_ptr<const ImageSource> backing, std::size_t inflatedBytes)
      : ChunkedDisk(size, std::uint64_t{1} << clusterBits),
        file_(std::move(file)),
        tables_(file_),
        clusterBits_(clusterBits),
        l1Offset_(l1Offset),
        l1Entries_(l1Entries),
        zeroFlag_(zeroFlag),
        backing_(std::move(backing)),
        inflated_(std::size_t{1} << clusterBits, false, fetchCluster, this, inflatedBytes) {
    // A small L1 table (up to disks of 4 TiB with clusters of 64 KiB) is held whole, so that
    // finding a cluster reads one table entry, not two, through the shared cache.
    if (std::uint64_t{l1Entries} * 8 <= heldL1Bytes) {
      std::vector<std::uint8_t> bytes(std::size_t{l1Entries} * 8);
      if (readExact(*file_, l1Offset_, bytes.size(), bytes.data())) {
        l1_.resize(l1Entries);
        for (std::size_t i = 0; i < l1_.size(); ++i) l1_[i] = readBe64(&bytes[i * 8]);
      }
    }
  }

  bool costlyReads() const override {
    return sawCompressed_.load(std::memory_order_relaxed) || (backing_ && backing_->costlyReads());
  }

 protected:
  std::size_t readChunk(std::uint64_t chunk, std::uint64_t inChunk, std::size_t count,
                        std::uint8_t* out) const override {
    if (sawCompressed_.load(std::memory_order_relaxed)) {
      // A cluster inflated already is read without finding where it lies.
      const ChunkInflater::Held held = inflated_.copyHeld(chunk, inChunk, count, out);
      if (held != ChunkInflater::Held::No) return held == ChunkInflater::Held::Copied ? count : 0;
    }
    std::uint64_t l2Entry = 0;
    if (!locate(chunk, l2Entry)) return 0;
    if (l2Entry == 0) return fromBacking(chunk * chunkBytes() + inChunk, count, out);
    if ((l2Entry & compressedBit) != 0) {
      sawCompressed_.store(true, std::memory_order_relaxed);
      return inflated_.copy(chunk, l2Entry, inChunk, count, out) ? count : 0;
    }
    if (zeroFlag_ && (l2Entry & zeroBit) != 0) {
      std::memset(out, 0, count);
      return count;
    }
    const std::uint64_t host = l2Entry & offsetMask;
    if (host == 0) return fromBacking(chunk * chunkBytes() + inChunk, count, out);
    return file_->readInto(host + inChunk, count, out);
  }

  void hintChunk(std::uint64_t chunk, std::uint64_t end) const override {
    std::uint64_t l2Entry = 0;
    if (!locate(chunk, l2Entry)) return;
    // A compressed cluster is inflated by the thread that reads it.
    if ((l2Entry & compressedBit) == 0 && !(zeroFlag_ && (l2Entry & zeroBit) != 0)) {
      const std::uint64_t host = l2Entry & offsetMask;
      if (host != 0) {
        file_->willNeed(host, end);
      } else if (backing_) {
        backing_->willNeed(chunk * chunkBytes(), end);
      }
    }
  }

  void keepChunks(std::uint64_t first, std::uint64_t last) const override {
    // Whether the chunks are compressed here or in the backing file shows only as they are
    // read: both keep them.
    inflated_.keep(first, last);
    if (backing_ && first * chunkBytes() < backing_->size()) {
      const std::uint64_t end = std::min((last + 1) * chunkBytes(), backing_->size());
      backing_->willReread(first * chunkBytes(), end - first * chunkBytes());
    }
  }

 private:
  // The L2 entry of chunk, 0 where no L2 table holds it; false when the tables cannot be read.
  bool locate(std::uint64_t chunk, std::uint64_t& l2Entry) const {
    const std::uint64_t l2Entries = chunkBytes() / 8;
    const std::uint64_t l1Index = chunk / l2Entries;
    if (l1Index >= l1Entries_) return false;
    bool ok = true;
    const std::uint64_t l1Entry = !l1_.empty() ? l1_[static_cast<std::size_t>(l1Index)]
                                               : tables_.be64(l1Offset_ + l1Index * 8, ok);
    if (!ok) return false;
    const std::uint64_t l2Offset = l1Entry & offsetMask;
    l2Entry = 0;
    if (l2Offset == 0) return true;
    l2Entry = tables_.be64(l2Offset + (chunk % l2Entries) * 8, ok);
    return ok;
  }

  static bool fetchCluster(const void* owner, std::uint64_t entry,
                           std::vector<std::uint8_t>& packed) {
    return static_cast<const Qcow2Disk*>(owner)->packedCluster(entry, packed);
  }

  // The compressed bytes of the cluster that an L2 entry points at.
  bool packedCluster(std::uint64_t entry, std::vector<std::uint8_t>& packed) const {
    const unsigned shift = 62 - (clusterBits_ - 8);
    const std::uint64_t host = entry & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t sectors =
        ((entry >> shift) & ((std::uint64_t{1} << (clusterBits_ - 8)) - 1)) + 1;
    if (host >= file_->size()) return false;
    std::uint64_t size = sectors * 512 - (host & 511);
    if (size > file_->size() - host) size = file_->size() - host;
    packed.resize(static_cast<std::size_t>(size));
    return readExact(*file_, host, packed.size(), packed.data());
  }

  // Clusters the image does not hold: the backing file's, zeros past its end or without one.
  std::size_t fromBacking(std::uint64_t offset, std::size_t count, std::uint8_t* out) const {
    if (!backing_ || offset >= backing_->size()) {
      std::memset(out, 0, count);
      return count;
    }
    const std::size_t held =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, backing_->size() - offset));
    const std::size_t got = backing_->readInto(offset, held, out);
    if (got < held) return got;
    std::memset(out + held, 0, count - held);
    return count;
  }

  std::shared_ptr<const ImageSource> file_;
  TableCache tables_;  // the L1 table and the L2 tables
  std::uint32_t clusterBits_;
  std::uint64_t l1Offset_;
  std::uint32_t l1Entries_;
  bool zeroFlag_;  // version 3: an L2 entry's bit 0 marks a cluster of zeros
  static constexpr std::uint64_t heldL1Bytes = 64 * 1024;
  // The L1 table where it is held, else empty; set when opened, only read after.
  std::vector<std::uint64_t> l1_;
  std::shared_ptr<const ImageSource> backing_;
  // A read has met a compressed cluster; atomic, as any reading thread may set it and it only
  // ever goes from false to true.
  mutable std::atomic<bool> sawCompressed_{false};
  ChunkInflater inflated_;
};

std::string incompatibleName(std::uint64_t bit) {
  switch (bit) {
    case incompatibleDataFile:
      return "an external data file";
    case incompatibleExtendedL2:
      return "extended L2 entries (subclusters)";
    default:
      for (int n = 0; n < 64; ++n) {
        if (bit == std::uint64_t{1} << n)
          return "unknown incompatible feature bit " + std::to_string(n);
      }
      return "unknown incompatible features";
  }
}

std::shared_ptr<const ImageSource> openQcow2(std::shared_ptr<const ImageSource> file,
                                             const std::string& path, ChainState& chain,
                                             std::string& refusal) {
  const std::string prefix = "qcow2 image: ";
  // Where this image lies in its chain (0: the top): each backing file below the top gets half
  // the room for inflated clusters of the one above it, so that a chain of any depth needs no
  // more than twice the top's.
  const std::size_t layer = chain.paths.empty() ? 0 : chain.paths.size() - 1;
  const std::size_t inflatedBytes =
      ChunkInflater::defaultCacheBytes >> std::min<std::size_t>(layer, 24);
  std::uint8_t header[headerV3Bytes + 1] = {};
  const std::uint64_t fileSize = file->size();
  if (!readExact(*file, 0, headerV2Bytes, header) || std::memcmp(header, "QFI\xFB", 4) != 0) {
    refusal = prefix + "its header is missing or damaged";
    return nullptr;
  }
  const std::uint32_t version = readBe32(header + 4);
  if (version < 2 || version > 3) {
    refusal = (version == 1 ? std::string("qcow image (version 1): not read; ")
                            : prefix + "version " + std::to_string(version) + " is not read; ") +
              convertAdvice(path);
    return nullptr;
  }
  const std::uint64_t backingOffset = readBe64(header + 8);
  const std::uint32_t backingSize = readBe32(header + 16);
  const std::uint32_t clusterBits = readBe32(header + 20);
  const std::uint64_t size = readBe64(header + 24);
  const std::uint32_t crypt = readBe32(header + 32);
  const std::uint32_t l1Entries = readBe32(header + 36);
  const std::uint64_t l1Offset = readBe64(header + 40);
  std::uint64_t incompatible = 0;
  std::uint32_t headerLength = headerV2Bytes;
  if (version == 3) {
    if (!readExact(*file, 0, headerV3Bytes + 1, header) &&
        !readExact(*file, 0, headerV3Bytes, header)) {
      refusal = prefix + "its header is cut short";
      return nullptr;
    }
    incompatible = readBe64(header + 72);
    headerLength = readBe32(header + 100);
    if (headerLength < headerV3Bytes || headerLength > fileSize) {
      refusal = prefix + "its header length " + std::to_string(headerLength) + " is not usable";
      return nullptr;
    }
  }
  if (crypt != 0) {
    refusal = prefix + "encrypted (" +
              (crypt == 1   ? std::string("AES")
               : crypt == 2 ? std::string("LUKS")
                            : "method " + std::to_string(crypt)) +
              "), not read";
    return nullptr;
  }
  for (int n = 0; n < 64; ++n) {
    const std::uint64_t bit = std::uint64_t{1} << n;
    if ((incompatible & bit) == 0 || bit == incompatibleDirty || bit == incompatibleCorrupt ||
        bit == incompatibleCompression)
      continue;
    refusal = prefix + "uses " + incompatibleName(bit) + ", not read; " + convertAdvice(path);
    return nullptr;
  }
  const std::uint8_t compression = headerLength > headerV3Bytes ? header[headerV3Bytes] : 0;
  // The compression type bit is read when the type it announces is zlib after all.
  if (compression != 0) {
    refusal = prefix + "compressed with " +
              (compression == 1 ? std::string("zstd") : "method " + std::to_string(compression)) +
              ", not read (only zlib is); " + convertAdvice(path);
    return nullptr;
  }
  if (clusterBits < 9 || clusterBits > 21) {
    refusal = prefix + "its cluster size 2^" + std::to_string(clusterBits) + " is not usable";
    return nullptr;
  }
  const std::uint64_t clusterBytes = std::uint64_t{1} << clusterBits;
  const std::uint64_t l1Span = clusterBytes * (clusterBytes / 8);
  if (size / l1Span + (size % l1Span != 0) > l1Entries) {
    refusal = prefix + "its L1 table is smaller than the disk";
    return nullptr;
  }
  if (!within(l1Offset, std::uint64_t{l1Entries} * 8, fileSize)) {
    refusal = prefix + "its L1 table lies outside the file";
    return nullptr;
  }

  // The header extensions, in the first cluster after the header: the backing file's format.
  std::string backingFormat;
  std::uint64_t at = headerLength;
  const std::uint64_t extensionsEnd = std::min(clusterBytes, fileSize);
  while (at + 8 <= extensionsEnd) {
    std::uint8_t extension[8];
    if (!readExact(*file, at, 8, extension)) break;
    const std::uint32_t type = readBe32(extension);
    const std::uint32_t length = readBe32(extension + 4);
    if (type == extensionEnd || length > extensionsEnd - at - 8) break;
    if (type == extensionBackingFormat && length > 0 && length <= 64) {
      backingFormat.resize(length);
      readExact(*file, at + 8, length, reinterpret_cast<std::uint8_t*>(backingFormat.data()));
    }
    at += 8 + (std::uint64_t{length} + 7) / 8 * 8;
  }

  std::shared_ptr<const ImageSource> backing;
  if (backingOffset != 0 && backingSize != 0) {
    if (backingSize > maxBackingName || !within(backingOffset, backingSize, fileSize)) {
      refusal = prefix + "its backing file name lies outside the file or is too long";
      return nullptr;
    }
    std::string name(backingSize, '\0');
    if (!readExact(*file, backingOffset, backingSize,
                   reinterpret_cast<std::uint8_t*>(name.data())) ||
        name.find('\0') != std::string::npos) {
      refusal = prefix + "its backing file name cannot be read";
      return nullptr;
    }
    if (name.find("://") != std::string::npos || name.rfind("json:", 0) == 0) {
      refusal = prefix + "its backing file " + name + " is not a file";
      return nullptr;
    }
    const std::string backingPath = besidePath(path, name);
    std::string reason;
    auto backingFile = openInChain(backingPath, chain, reason);
    if (!backingFile) {
      refusal = prefix + "its backing file cannot be opened (" + reason + ")";
      return nullptr;
    }
    if (backingFormat == "raw") {
      backing = std::move(backingFile);
    } else if (backingFormat.empty() || backingFormat == "qcow2" || backingFormat == "vpc" ||
               backingFormat == "vdi" || backingFormat == "vmdk") {
      std::string backingRefusal;
      backing = openContainerInChain(std::move(backingFile), backingPath, chain, backingRefusal);
      if (!backing) {
        // A refusal from further down the chain names its own image; one about the backing
        // file itself is put in context here.
        refusal = backingRefusal.find("its backing file ") != std::string::npos ||
                          backingRefusal.find("its parent ") != std::string::npos
                      ? backingRefusal
                      : prefix + "its backing file " + backingPath + ": " + backingRefusal;
        return nullptr;
      }
    } else {
      refusal = prefix + "its backing file's format " + backingFormat + " is not read; " +
                convertAdvice(path);
      return nullptr;
    }
  }
  return std::make_shared<Qcow2Disk>(std::move(file), size, clusterBits, l1Offset, l1Entries,
                                     version == 3, std::move(backing), inflatedBytes);
}

bool recogniseQcow2(const ImageSource& file) {
  std::uint8_t magic[4] = {};
  return file.readInto(0, sizeof magic, magic) == sizeof magic &&
         std::memcmp(magic, "QFI\xFB", 4) == 0;
}

}  // namespace

const ContainerFormat& qcow2Container() {
  static constexpr ContainerFormat format{"qcow2", recogniseQcow2, openQcow2};
  return format;
}

}  // namespace kestan::image
