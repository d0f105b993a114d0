#include "platform/exfat/exfat_volume.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "platform/unicode_text.h"

namespace kestan::exfat {

namespace {

using image::read16;
using image::read32;
using image::read64;

constexpr std::uint32_t endOfChain = 0xFFFFFFFF;
constexpr std::uint32_t regionSectors = 12;  // the main boot region; its backup follows

bool fail(std::string& error, std::string reason) {
  error = std::move(reason);
  return false;
}

std::string clusterText(std::uint64_t cluster) {
  return "cluster " + std::to_string(cluster);
}

// Checks the boot region whose first sector lies at offset. available is how many bytes of the
// volume the image holds from the volume's start (base).
bool checkRegion(const ImageSource& image, std::uint64_t base, std::uint64_t offset,
                 std::uint64_t available, ExfatLayout& layout, std::string& error) {
  std::uint8_t boot[512];
  if (image.readInto(offset, sizeof boot, boot) != sizeof boot) {
    return fail(error, "the image ends inside the boot region");
  }
  if (std::memcmp(boot + 3, "EXFAT   ", 8) != 0) return fail(error, "not an exFAT boot sector");
  for (int i = 11; i < 64; ++i) {
    if (boot[i] != 0) return fail(error, "exFAT boot sector with a FAT parameter block");
  }
  if (boot[510] != 0x55 || boot[511] != 0xAA) {
    return fail(error, "exFAT boot sector without its signature");
  }
  const unsigned sectorShift = boot[108];
  const unsigned clusterShift = boot[109];
  if (sectorShift < 9 || sectorShift > 12) {
    return fail(error, "exFAT boot sector gives a sector size of 2^" + std::to_string(sectorShift));
  }
  if (clusterShift > 25 - sectorShift) {
    return fail(error, "exFAT boot sector gives clusters over 32 MiB");
  }
  const std::uint32_t sectorBytes = 1u << sectorShift;

  // The checksum of sectors 0 to 10 fills sector 11.
  std::vector<std::uint8_t> region(std::size_t{regionSectors} * sectorBytes);
  if (image.readInto(offset, region.size(), region.data()) != region.size()) {
    return fail(error, "the image ends inside the boot region");
  }
  const std::uint32_t sum = bootChecksum(region.data(), sectorBytes);
  for (std::uint32_t at = 11 * sectorBytes; at < 12 * sectorBytes; at += 4) {
    if (read32(region.data() + at) != sum) {
      return fail(error, "exFAT boot region checksum does not match");
    }
  }

  const std::uint64_t volumeLength = read64(boot + 72);  // sectors
  const std::uint32_t fatOffset = read32(boot + 80);
  const std::uint32_t fatLength = read32(boot + 84);
  const std::uint32_t heapOffset = read32(boot + 88);
  const std::uint32_t clusterCount = read32(boot + 92);
  const std::uint32_t rootCluster = read32(boot + 96);
  const std::uint16_t volumeFlags = read16(boot + 106);
  const unsigned fatCount = boot[110];
  if (fatCount != 1 && fatCount != 2) {
    return fail(error, "exFAT boot sector gives " + std::to_string(fatCount) + " FATs");
  }
  if (volumeLength < (std::uint64_t{1} << 20) >> sectorShift || volumeLength >> 52 != 0) {
    return fail(error, "exFAT boot sector gives an impossible volume length");
  }
  if (fatOffset < 24 || fatLength == 0 ||
      std::uint64_t{fatLength} * sectorBytes < (std::uint64_t{clusterCount} + 2) * 4) {
    return fail(error, "exFAT boot sector gives a FAT too small for its clusters");
  }
  if (std::uint64_t{heapOffset} < std::uint64_t{fatOffset} + std::uint64_t{fatLength} * fatCount) {
    return fail(error, "exFAT boot sector puts the cluster heap inside the FAT");
  }
  if (clusterCount == 0 || clusterCount > 0xFFFFFFF5 ||
      std::uint64_t{heapOffset} + (std::uint64_t{clusterCount} << clusterShift) > volumeLength) {
    return fail(error, "exFAT boot sector gives more clusters than the volume holds");
  }
  if (rootCluster < 2 || rootCluster - 2 >= clusterCount) {
    return fail(error, "exFAT root directory " + clusterText(rootCluster) + " out of range");
  }
  const bool second = fatCount == 2 && (volumeFlags & 1) != 0;
  const std::uint64_t fatStart =
      (std::uint64_t{fatOffset} + (second ? fatLength : 0)) * sectorBytes;
  if (available < std::uint64_t{heapOffset} * sectorBytes) {
    return fail(error, "the image ends before the exFAT cluster heap");
  }

  layout = ExfatLayout{};
  layout.volumeOffset = base;
  layout.readableBytes = std::min(available, volumeLength * sectorBytes);
  layout.bytesPerSector = sectorBytes;
  layout.sectorsPerCluster = 1u << clusterShift;
  layout.clusterBytes = sectorBytes << clusterShift;
  layout.fatOffset = fatStart;
  layout.heapOffset = std::uint64_t{heapOffset} * sectorBytes;
  layout.clusterCount = clusterCount;
  layout.rootCluster = rootCluster;
  layout.secondFatActive = second;
  return true;
}

// The code points of a UTF-8 name as UTF-16 units (an invalid byte as itself).
void appendUnits(std::string_view text, std::u16string& out) {
  out.clear();
  for (std::size_t at = 0; at < text.size();) {
    const char32_t point = nextCodePoint(text, at);
    if (point == invalidCodePoint) {
      out.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[at - 1])));
    } else if (point >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(point));
    }
  }
}

// Whether a name's code unit is one a stored name may not hold: a control character or
// " * / : < > ? \ |. Only units below 128 may be, so the test of an ASCII unit is a look-up.
constexpr std::array<bool, 128> forbiddenAscii = [] {
  std::array<bool, 128> table{};
  for (int unit = 0; unit < 32; ++unit) table[unit] = true;
  for (char c : {'"', '*', '/', ':', '<', '>', '?', '\\', '|'}) table[static_cast<int>(c)] = true;
  return table;
}();

// The reason for a damaged entry set whose file entry is the index-th entry of its directory.
std::string setDamage(std::size_t index, const char* what) {
  return "damaged entry set at entry " + std::to_string(index) + " (" + what + ")";
}

}  // namespace

std::uint32_t bootChecksum(const std::uint8_t* sectors, std::uint32_t bytesPerSector) {
  std::uint32_t sum = 0;
  const std::size_t count = std::size_t{11} * bytesPerSector;
  for (std::size_t i = 0; i < count; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) != 0 ? 0x80000000u : 0) + (sum >> 1) + sectors[i];
  }
  return sum;
}

std::uint16_t entrySetChecksum(const std::uint8_t* entries, std::size_t count) {
  // Rotate right by one and add the byte, over every byte but the checksum's own two. Each
  // step needs the last, so the loop is kept to a rotate and an add a byte: the first entry's
  // bytes around the checksum by hand, the others a whole entry at a time.
  if (count == 0) return 0;
  std::uint16_t sum = 0;
  const auto step = [&sum](std::uint8_t byte) {
    sum = static_cast<std::uint16_t>(std::rotr(sum, 1) + byte);
  };
  step(entries[0]);
  step(entries[1]);
  for (std::size_t i = 4; i < entryBytes; ++i) step(entries[i]);
  const std::uint8_t* end = entries + count * entryBytes;
  for (const std::uint8_t* at = entries + entryBytes; at != end; at += entryBytes) {
#pragma GCC unroll 32
    for (std::size_t i = 0; i < entryBytes; ++i) step(at[i]);
  }
  return sum;
}

namespace {

// Sixteen bytes, and eight 16-bit sums side by side.
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
using Sums8 = std::uint16_t __attribute__((vector_size(16)));

// Bytes 0 to 7 (low) or 8 to 15 (high) of a and b, interleaved a byte of each at a time.
inline Bytes16 interleaveLow8(Bytes16 a, Bytes16 b) {
  return __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
}
inline Bytes16 interleaveHigh8(Bytes16 a, Bytes16 b) {
  return __builtin_shufflevector(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15,
                                 31);
}
// The same two bytes at a time, and four at a time.
inline Bytes16 interleaveLow16(Bytes16 a, Bytes16 b) {
  return __builtin_shufflevector(a, b, 0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23);
}
inline Bytes16 interleaveHigh16(Bytes16 a, Bytes16 b) {
  return __builtin_shufflevector(a, b, 8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30,
                                 31);
}
inline Bytes16 interleaveLow32(Bytes16 a, Bytes16 b) {
  return __builtin_shufflevector(a, b, 0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
}
inline Bytes16 interleaveHigh32(Bytes16 a, Bytes16 b) {
  return __builtin_shufflevector(a, b, 8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30,
                                 31);
}

// Adds 16 bytes of each of eight entry sets to their sums (rows[j] holds set j's), byte by
// byte in their order; firstBytes: the first entry's first 16, whose third and fourth bytes (the
// checksum) are left out. The rows are turned into columns (a byte of every set, widened to 16
// bits) by three rounds of interleaving, so that each step rotates and adds for all eight sets.
template <bool firstBytes>
inline Sums8 sumColumns(Sums8 sums, const Bytes16* rows) {
  const Bytes16 a0 = interleaveLow8(rows[0], rows[1]);
  const Bytes16 a1 = interleaveHigh8(rows[0], rows[1]);
  const Bytes16 a2 = interleaveLow8(rows[2], rows[3]);
  const Bytes16 a3 = interleaveHigh8(rows[2], rows[3]);
  const Bytes16 a4 = interleaveLow8(rows[4], rows[5]);
  const Bytes16 a5 = interleaveHigh8(rows[4], rows[5]);
  const Bytes16 a6 = interleaveLow8(rows[6], rows[7]);
  const Bytes16 a7 = interleaveHigh8(rows[6], rows[7]);
  const Bytes16 b0 = interleaveLow16(a0, a2);  // bytes 0-3 of sets 0-3
  const Bytes16 b1 = interleaveHigh16(a0, a2);
  const Bytes16 b2 = interleaveLow16(a1, a3);
  const Bytes16 b3 = interleaveHigh16(a1, a3);
  const Bytes16 b4 = interleaveLow16(a4, a6);  // bytes 0-3 of sets 4-7
  const Bytes16 b5 = interleaveHigh16(a4, a6);
  const Bytes16 b6 = interleaveLow16(a5, a7);
  const Bytes16 b7 = interleaveHigh16(a5, a7);
  const Bytes16 zero = {};
  const auto step = [&sums](Bytes16 column) {
    sums = static_cast<Sums8>((sums >> 1) | (sums << 15)) + std::bit_cast<Sums8>(column);
  };
  // pair holds two columns, bytes 2k and 2k + 1 of the eight sets: each widened with a zero
  // byte above it.
  const auto steps = [&](Bytes16 pair) {
    if constexpr (std::endian::native == std::endian::little) {
      step(interleaveLow8(pair, zero));
      step(interleaveHigh8(pair, zero));
    } else {
      step(interleaveLow8(zero, pair));
      step(interleaveHigh8(zero, pair));
    }
  };
  steps(interleaveLow32(b0, b4));
  if constexpr (!firstBytes) steps(interleaveHigh32(b0, b4));
  steps(interleaveLow32(b1, b5));
  steps(interleaveHigh32(b1, b5));
  steps(interleaveLow32(b2, b6));
  steps(interleaveHigh32(b2, b6));
  steps(interleaveLow32(b3, b7));
  steps(interleaveHigh32(b3, b7));
  return sums;
}

// Whether the entry sets (each given by its first entry and its count of entries, two or more)
// match their checksums. Eight at a time are summed side by side, an entry of each at a time;
// a set that has ended keeps its sum while the longer ones go on.
bool setsSound(const std::uint8_t* const* sets, const std::size_t* counts, std::size_t n) {
  if (n == 1) return entrySetChecksum(sets[0], counts[0]) == read16(sets[0] + 2);
  for (std::size_t k = 0; k < n; k += 8) {
    const std::size_t lanes = std::min<std::size_t>(8, n - k);
    // Unused lanes sum the group's first set again.
    const std::uint8_t* first[8];
    Sums8 laneCounts;
    std::size_t longest = 0;
    for (std::size_t j = 0; j < 8; ++j) {
      const std::size_t set = k + (j < lanes ? j : 0);
      first[j] = sets[set];
      laneCounts[j] = static_cast<std::uint16_t>(counts[set]);
      longest = std::max(longest, counts[set]);
    }
    Sums8 sums = {};
    Bytes16 rows[8];
    for (std::size_t e = 0; e < longest; ++e) {
      // A set that has ended reads its first entry again, and keeps its sum.
      const Sums8 going = laneCounts > static_cast<std::uint16_t>(e);
      const std::uint8_t* entry[8];
#pragma GCC unroll 8
      for (std::size_t j = 0; j < 8; ++j) {
        entry[j] = first[j] + (going[j] != 0 ? e * entryBytes : 0);
      }
#pragma GCC unroll 8
      for (std::size_t j = 0; j < 8; ++j) std::memcpy(&rows[j], entry[j], 16);
      Sums8 next = e == 0 ? sumColumns<true>(sums, rows) : sumColumns<false>(sums, rows);
#pragma GCC unroll 8
      for (std::size_t j = 0; j < 8; ++j) std::memcpy(&rows[j], entry[j] + 16, 16);
      next = sumColumns<false>(next, rows);
      sums = (next & going) | (sums & ~going);
    }
    for (std::size_t j = 0; j < lanes; ++j) {
      if (sums[j] != read16(sets[k + j] + 2)) return false;
    }
  }
  return true;
}

}  // namespace

bool isExfatVolume(const ImageSource& image, std::uint64_t offset) {
  std::uint8_t head[11];
  return image.readInto(offset, sizeof head, head) == sizeof head &&
         std::memcmp(head + 3, "EXFAT   ", 8) == 0;
}

bool readBootRegion(const ImageSource& image, std::uint64_t offset, std::uint64_t limit,
                    ExfatLayout& layout, std::string& error) {
  if (offset >= image.size()) return fail(error, "the image ends before the boot region");
  std::uint64_t available = image.size() - offset;
  if (limit != 0) available = std::min(available, limit);
  if (checkRegion(image, offset, offset, available, layout, error)) return true;
  // The backup region lies 12 sectors on, in the sectors of its own boot sector.
  std::uint8_t head[512];
  if (image.readInto(offset, sizeof head, head) != sizeof head) return false;
  const std::string mainReason = error;
  for (unsigned shift = 9; shift <= 12; ++shift) {
    const std::uint64_t backup = offset + (std::uint64_t{regionSectors} << shift);
    std::uint8_t sector[512];
    if (image.readInto(backup, sizeof sector, sector) != sizeof sector || sector[108] != shift) {
      continue;
    }
    std::string ignored;
    if (checkRegion(image, offset, backup, available, layout, ignored)) {
      layout.usedBackupRegion = true;
      return true;
    }
  }
  return fail(error, mainReason);
}

ExfatVolume::ExfatVolume(std::shared_ptr<const ImageSource> image, const ExfatLayout& layout)
    : image_(std::move(image)), layout_(layout) {}

bool ExfatVolume::fatEntry(std::uint32_t cluster, std::uint32_t& value) const {
  const std::uint64_t offset = std::uint64_t{cluster} * 4;
  const std::uint64_t number = offset / fatBlockBytes;
  FatBlock* block = nullptr;
  for (FatBlock& cached : fatBlocks_) {
    if (cached.number == number) block = &cached;
  }
  if (block == nullptr) {
    if (fatBlocks_.size() < fatCacheBlocks) {
      block = &fatBlocks_.emplace_back();
    } else {
      block = &*std::min_element(
          fatBlocks_.begin(), fatBlocks_.end(),
          [](const FatBlock& a, const FatBlock& b) { return a.lastUse < b.lastUse; });
    }
    block->number = number;
    const std::uint64_t fatUsed = (std::uint64_t{layout_.clusterCount} + 2) * 4;
    const std::uint64_t start = number * fatBlockBytes;
    std::uint64_t want = std::min<std::uint64_t>(fatBlockBytes, fatUsed - start);
    const std::uint64_t from = layout_.fatOffset + start;
    want = from >= layout_.readableBytes ? 0 : std::min(want, layout_.readableBytes - from);
    block->data.resize(static_cast<std::size_t>(want));
    block->size = want == 0 ? 0
                            : image_->readInto(layout_.volumeOffset + from,
                                               static_cast<std::size_t>(want), block->data.data());
  }
  block->lastUse = ++fatUses_;
  const std::size_t at = static_cast<std::size_t>(offset - number * fatBlockBytes);
  if (at + 4 > block->size) return false;
  value = read32(block->data.data() + at);
  return true;
}

bool ExfatVolume::clusterRuns(const Extent& extent, std::uint64_t maxBytes,
                              std::vector<std::pair<std::uint32_t, std::uint32_t>>& runs,
                              std::string& error) const {
  runs.clear();
  const std::uint64_t clusterBytes = layout_.clusterBytes;
  const bool whole = extent.dataLength == 0;  // the root: as long as its chain
  std::uint64_t needed = (extent.dataLength + clusterBytes - 1) / clusterBytes;
  if (!whole && needed > maxBytes / clusterBytes) {
    return fail(error, "more than " + std::to_string(maxBytes >> 20) + " MiB of entries");
  }
  if (!isDataCluster(extent.firstCluster)) {
    return fail(error, "first " + clusterText(extent.firstCluster) + " out of range");
  }
  if (extent.noFatChain) {
    if (extent.firstCluster - 2 + needed > layout_.clusterCount) {
      return fail(error, "its clusters run past the end of the volume");
    }
    runs.emplace_back(extent.firstCluster, static_cast<std::uint32_t>(needed));
    return true;
  }
  const std::uint64_t most =
      whole ? std::min<std::uint64_t>(layout_.clusterCount, maxBytes / clusterBytes) : needed;
  std::uint32_t cluster = extent.firstCluster;
  for (std::uint64_t count = 1;; ++count) {
    if (!runs.empty() && runs.back().first + runs.back().second == cluster) {
      ++runs.back().second;
    } else {
      runs.emplace_back(cluster, 1);
    }
    if (!whole && count == needed) break;
    std::uint32_t next = 0;
    if (!fatEntry(cluster, next)) return fail(error, "the FAT cannot be read");
    if (next == endOfChain) {
      if (whole) break;
      return fail(error, "its cluster chain ends early");
    }
    if (!isDataCluster(next)) {
      return fail(error, "its cluster chain leads to " +
                             (next == 0            ? std::string("a free cluster")
                              : next == 0xFFFFFFF7 ? std::string("a bad cluster")
                                                   : clusterText(next) + " (out of range)"));
    }
    if (count == most) return fail(error, "its cluster chain loops or is too long");
    cluster = next;
  }
  // A chain that comes back to a cluster it has passed.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted = runs;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (std::uint64_t{sorted[i - 1].first} + sorted[i - 1].second > sorted[i].first) {
      return fail(error, "its cluster chain loops back to " + clusterText(sorted[i].first));
    }
  }
  return true;
}

bool ExfatVolume::readExtent(const Extent& extent, std::uint64_t maxBytes, ReadBuffer& buffer,
                             std::span<const std::uint8_t>& out, std::string& error) const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>>& runs = runs_;
  if (!clusterRuns(extent, maxBytes, runs, error)) return false;
  std::uint64_t total = 0;
  for (const auto& run : runs) total += std::uint64_t{run.second} * layout_.clusterBytes;
  if (extent.dataLength != 0) total = std::min(total, extent.dataLength);
  // A crafted length claims no more memory than the image could fill.
  if (total > layout_.readableBytes) return fail(error, "the image ends inside its clusters");
  // The held slot whose clusters hold count bytes from the run's first cluster on, if any.
  const auto heldBytesOf = [&](const std::pair<std::uint32_t, std::uint32_t>& run,
                               std::uint64_t count) -> const std::uint8_t* {
    const std::uint64_t clusters = (count + layout_.clusterBytes - 1) / layout_.clusterBytes;
    for (const Held& held : held_) {
      if (run.first >= held.first && run.first - held.first + clusters <= held.count) {
        return held.bytes + std::uint64_t{run.first - held.first} * layout_.clusterBytes;
      }
    }
    return nullptr;
  };
  if (runs.size() == 1 && total != 0) {
    // A directory of one run that is held whole is read where it is held.
    if (const std::uint8_t* held = heldBytesOf(runs[0], total); held != nullptr) {
      out = std::span<const std::uint8_t>(held, static_cast<std::size_t>(total));
      return true;
    }
  }
  std::uint8_t* data = buffer.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(total, 1)));
  std::uint64_t done = 0;
  for (const auto& run : runs) {
    if (done == total) break;
    const std::uint64_t at =
        layout_.heapOffset + std::uint64_t{run.first - 2} * layout_.clusterBytes;
    const std::uint64_t count =
        std::min<std::uint64_t>(std::uint64_t{run.second} * layout_.clusterBytes, total - done);
    if (at > layout_.readableBytes || layout_.readableBytes - at < count) {
      return fail(error, "the image ends inside its clusters");
    }
    // Clusters held whole are copied from memory.
    if (const std::uint8_t* held = heldBytesOf(run, count); held != nullptr) {
      std::memcpy(data + done, held, static_cast<std::size_t>(count));
    } else if (image_->readInto(layout_.volumeOffset + at, static_cast<std::size_t>(count),
                                data + done) != count) {
      return fail(error, "its clusters cannot be read");
    }
    done += count;
  }
  out = std::span<const std::uint8_t>(data, static_cast<std::size_t>(total));
  return true;
}

void ExfatVolume::holdClusters(std::size_t slot, std::uint32_t first, std::uint32_t count) const {
  if (slot >= heldSlots) return;
  if (held_.size() <= slot) held_.resize(slot + 1);
  Held& held = held_[slot];
  held.first = first;
  held.count = 0;
  if (count == 0 || !isDataCluster(first)) return;
  count = std::min<std::uint32_t>(count, layout_.clusterCount - (first - 2));
  count = std::min<std::uint32_t>(count, mostHeldBytes / layout_.clusterBytes);
  const std::uint64_t at = layout_.heapOffset + std::uint64_t{first - 2} * layout_.clusterBytes;
  if (at >= layout_.readableBytes) return;
  const std::uint64_t want = std::min<std::uint64_t>(std::uint64_t{count} * layout_.clusterBytes,
                                                     layout_.readableBytes - at);
  if (want == 0) return;
  std::uint8_t* into = held.buffer.reserve(static_cast<std::size_t>(want));
  held.bytes = into;
  const std::size_t got =
      image_->readInto(layout_.volumeOffset + at, static_cast<std::size_t>(want), into);
  // Only whole clusters count as held.
  held.count = static_cast<std::uint32_t>(got / layout_.clusterBytes);
}

bool ExfatVolume::open(std::string& error) {
  ReadBuffer buffer;
  std::span<const std::uint8_t> root;
  const Extent rootExtent{layout_.rootCluster, 0, false};
  std::string reason;
  if (!readExtent(rootExtent, maxDirectoryBytes, buffer, root, reason)) {
    return fail(error, "exFAT root directory: " + reason);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  clusterRuns(rootExtent, maxDirectoryBytes, runs, reason);
  for (const auto& run : runs) systemClusters_ += run.second;

  bool haveBitmap = false;
  bool haveUpcase = false;
  Extent upcase;
  std::uint32_t upcaseChecksum = 0;
  for (std::size_t at = 0; at + entryBytes <= root.size(); at += entryBytes) {
    const std::uint8_t* entry = root.data() + at;
    if (entry[0] == 0x00) break;
    const Extent extent{read32(entry + 20), read64(entry + 24), false};
    if (entry[0] == 0x81) {
      // With two FATs, each has a bitmap; bit 0 of the flags says which this one is.
      const bool forSecond = (entry[1] & 1) != 0;
      if (forSecond == layout_.secondFatActive && !haveBitmap) {
        bitmap_ = extent;
        haveBitmap = true;
      }
      if (extent.dataLength != 0) {
        systemClusters_ += (extent.dataLength + layout_.clusterBytes - 1) / layout_.clusterBytes;
      }
    } else if (entry[0] == 0x82 && !haveUpcase) {
      upcase = extent;
      upcaseChecksum = read32(entry + 4);
      haveUpcase = true;
      systemClusters_ += (extent.dataLength + layout_.clusterBytes - 1) / layout_.clusterBytes;
    }
  }
  if (!haveBitmap) return fail(error, "the exFAT root directory has no allocation bitmap");
  if (bitmap_.dataLength < (std::uint64_t{layout_.clusterCount} + 7) / 8) {
    return fail(error, "the exFAT allocation bitmap is shorter than the volume's clusters");
  }
  if (!clusterRuns(bitmap_, layout_.readableBytes, runs, reason)) {
    return fail(error, "exFAT allocation bitmap: " + reason);
  }
  if (!haveUpcase) return fail(error, "the exFAT root directory has no up-case table");
  if (!loadUpcase(upcase, upcaseChecksum, reason))
    return fail(error, "exFAT up-case table: " + reason);
  systemClusters_ = std::min<std::uint64_t>(systemClusters_, layout_.clusterCount);
  return true;
}

bool ExfatVolume::loadUpcase(const Extent& extent, std::uint32_t checksum, std::string& error) {
  // The table maps at most 65,536 units, each written once or skipped in a run: 128 KiB and a
  // little.
  if (extent.dataLength == 0 || extent.dataLength > 256 * 1024) {
    return fail(error, "impossible length " + std::to_string(extent.dataLength));
  }
  ReadBuffer buffer;
  std::span<const std::uint8_t> bytes;
  if (!readExtent(extent, maxDirectoryBytes, buffer, bytes, error)) return false;
  std::uint32_t sum = 0;
  for (std::uint8_t byte : bytes) sum = ((sum & 1) != 0 ? 0x80000000u : 0) + (sum >> 1) + byte;
  if (sum != checksum) return fail(error, "checksum does not match");
  auto storage = std::make_shared<std::array<char16_t, 65536>>();
  std::array<char16_t, 65536>& table = *storage;
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<char16_t>(i);
  // 0xFFFF and a count stand for that many units that map to themselves.
  std::size_t unit = 0;
  for (std::size_t at = 0; at + 2 <= bytes.size() && unit < table.size(); at += 2) {
    const std::uint16_t value = read16(bytes.data() + at);
    if (value == 0xFFFF && at + 4 <= bytes.size()) {
      at += 2;
      unit += read16(bytes.data() + at);
      continue;
    }
    table[unit++] = static_cast<char16_t>(value);
  }
  upcase_ = table.data();
  upcase_storage_ = std::move(storage);
  for (std::size_t unit = 0; unit < asciiUp_.size(); ++unit) {
    asciiUp_[unit] = forbiddenAscii[unit] ? 0x100 : upcase_[unit];
  }
  return true;
}

ExfatVolume ExfatVolume::sibling() const {
  ExfatVolume other(image_, layout_);
  other.bitmap_ = bitmap_;
  other.systemClusters_ = systemClusters_;
  other.upcase_storage_ = upcase_storage_;
  other.upcase_ = upcase_;
  other.asciiUp_ = asciiUp_;
  return other;
}

bool ExfatVolume::sameName(std::string_view a, std::string_view b) const {
  std::u16string left;
  std::u16string right;
  appendUnits(a, left);
  appendUnits(b, right);
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (upcase_[left[i]] != upcase_[right[i]]) return false;
  }
  return true;
}

bool ExfatVolume::freeClusters(std::uint64_t& count) const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  std::string ignored;
  if (!clusterRuns(bitmap_, layout_.readableBytes, runs, ignored)) return false;
  // The bitmap is read a piece at a time: a large volume's is tens of megabytes.
  constexpr std::uint64_t pieceBytes = 1024 * 1024;
  std::vector<std::uint8_t> piece;
  std::uint64_t bitsLeft = layout_.clusterCount;
  std::uint64_t used = 0;
  for (const auto& run : runs) {
    std::uint64_t at = layout_.heapOffset + std::uint64_t{run.first - 2} * layout_.clusterBytes;
    std::uint64_t left = std::uint64_t{run.second} * layout_.clusterBytes;
    while (left > 0 && bitsLeft > 0) {
      const std::uint64_t want = std::min({left, pieceBytes, (bitsLeft + 7) / 8});
      if (at > layout_.readableBytes || layout_.readableBytes - at < want) return false;
      piece.resize(static_cast<std::size_t>(want));
      if (image_->readInto(layout_.volumeOffset + at, piece.size(), piece.data()) != want) {
        return false;
      }
      std::size_t i = 0;
      // Whole words while every bit of them is the volume's.
      for (; i + 8 <= piece.size() && bitsLeft >= 64; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, piece.data() + i, 8);
        used += static_cast<std::uint64_t>(std::popcount(word));
        bitsLeft -= 64;
      }
      for (; i < piece.size(); ++i) {
        std::uint8_t byte = piece[i];
        if (bitsLeft < 8) byte &= static_cast<std::uint8_t>((1u << bitsLeft) - 1);
        used += static_cast<std::uint64_t>(std::popcount(byte));
        bitsLeft -= std::min<std::uint64_t>(bitsLeft, 8);
      }
      at += want;
      left -= want;
    }
  }
  if (bitsLeft > 0) return false;
  count = layout_.clusterCount - used;
  return true;
}

bool entrySetsSound(const std::vector<std::uint8_t>& sets) {
  const std::uint8_t* group[8];
  std::size_t counts[8];
  std::size_t n = 0;
  for (std::size_t at = 0; at + entryBytes <= sets.size();) {
    const std::size_t count = std::size_t{sets[at + 1]} + 1;
    if (count < 2 || at + count * entryBytes > sets.size()) return false;
    group[n] = sets.data() + at;
    counts[n++] = count;
    if (n == 8) {
      if (!setsSound(group, counts, n)) return false;
      n = 0;
    }
    at += count * entryBytes;
  }
  return setsSound(group, counts, n);
}

bool ExfatVolume::readDirectory(const Extent& extent, DirectoryContents& contents,
                                std::string& error,
                                std::vector<std::uint8_t>* uncheckedSets) const {
  contents.items.clear();
  contents.names.clear();
  if (uncheckedSets != nullptr) uncheckedSets->clear();
  std::span<const std::uint8_t> bytes;
  if (!readExtent(extent, maxDirectoryBytes, directoryBuffer_, bytes, error)) return false;
  if (uncheckedSets != nullptr) return decodeSets(bytes, contents, error, uncheckedSets, false);
  if (decodeSets(bytes, contents, error, nullptr, true)) return true;
  // Damage: read again with each set checked in its turn, for the reason met first.
  return decodeSets(bytes, contents, error, nullptr, false);
}

bool ExfatVolume::decodeSets(std::span<const std::uint8_t> bytes, DirectoryContents& contents,
                             std::string& error, std::vector<std::uint8_t>* uncheckedSets,
                             bool checkInEights) const {
  std::vector<DirectoryItem>& items = contents.items;
  std::string& names = contents.names;
  items.clear();
  names.clear();
  if (uncheckedSets != nullptr) uncheckedSets->clear();
  const std::uint8_t* group[8];  // checkInEights: the sets decoded and not yet checked
  std::size_t groupCounts[8];
  std::size_t grouped = 0;
  const std::size_t count = bytes.size() / entryBytes;
  // A file takes three entries or more.
  items.reserve(count / 3 + 1);
  char16_t units[255];
  std::size_t unitCount = 0;
  char text[255 * 3];  // the name in UTF-8: at most three bytes a unit
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = bytes.data() + i * entryBytes;
    const std::uint8_t type = entry[0];
    if (type == 0x00) break;           // no entry follows
    if ((type & 0x80) == 0) continue;  // unused or deleted
    const bool secondary = (type & 0x40) != 0;
    const bool benign = (type & 0x20) != 0;
    if (secondary) {
      if (benign) continue;
      return fail(error, setDamage(i, "a stream or name entry without its file entry"));
    }
    if (type == 0x81 || type == 0x82 || type == 0x83) continue;  // bitmap, up-case, label
    if (benign) {
      // A benign primary (a GUID, padding) and its secondaries.
      i += entry[1];
      continue;
    }
    if (type != 0x85) return fail(error, setDamage(i, "an entry of an unknown critical type"));

    const std::size_t secondaries = entry[1];
    if (secondaries < 2 || secondaries > 18) {
      return fail(error, setDamage(i, "impossible secondary count"));
    }
    if (i + secondaries >= count) {
      return fail(error, setDamage(i, "the set runs past the end of the directory"));
    }
    if (uncheckedSets != nullptr) {
      uncheckedSets->insert(uncheckedSets->end(), entry, entry + (secondaries + 1) * entryBytes);
    } else if (checkInEights) {
      group[grouped] = entry;
      groupCounts[grouped++] = secondaries + 1;
      if (grouped == 8) {
        if (!setsSound(group, groupCounts, grouped)) return fail(error, "checksum does not match");
        grouped = 0;
      }
    } else if (entrySetChecksum(entry, secondaries + 1) != read16(entry + 2)) {
      return fail(error, setDamage(i, "checksum does not match"));
    }
    const std::uint8_t* stream = entry + entryBytes;
    if (stream[0] != 0xC0) return fail(error, setDamage(i, "no stream extension"));
    const std::size_t nameLength = stream[3];
    const std::size_t nameEntries = (nameLength + 14) / 15;
    if (nameLength == 0 || nameEntries > secondaries - 1) {
      return fail(error, setDamage(i, "impossible name length"));
    }
    // Every name entry's 15 units (the last entry's beyond the name are not looked at): a loop
    // of a fixed count, which the compiler unrolls.
    for (std::size_t k = 0; k < nameEntries; ++k) {
      const std::uint8_t* part = entry + (2 + k) * entryBytes;
      if (part[0] != 0xC1) return fail(error, setDamage(i, "a name entry missing"));
      char16_t* into = units + k * 15;
      for (std::size_t c = 0; c < 15; ++c)
        into[c] = static_cast<char16_t>(read16(part + 2 + c * 2));
    }
    unitCount = nameLength;
    for (std::size_t k = 2 + nameEntries; k <= secondaries; ++k) {
      const std::uint8_t kind = entry[k * entryBytes];
      if ((kind & 0xE0) != 0xE0) return fail(error, setDamage(i, "an unknown critical entry"));
    }
    if (unitCount == 1 && units[0] == u'.') return fail(error, setDamage(i, "the name \".\""));
    if (unitCount == 2 && units[0] == u'.' && units[1] == u'.') {
      return fail(error, setDamage(i, "the name \"..\""));
    }
    // One pass over the name: the characters a name may not hold, the hash of its up-case
    // form (a rotate and an add a byte, low byte first), and its UTF-8 text.
    std::uint16_t hash = 0;
    std::size_t length = 0;
    const auto addToHash = [&hash](char16_t up) {
      hash = static_cast<std::uint16_t>(std::rotr(hash, 1) + (up & 0xFF));
      hash = static_cast<std::uint16_t>(std::rotr(hash, 1) + (up >> 8));
    };
    // Most names are ASCII, up-cased to ASCII: one look-up a unit, taken as such once every
    // unit and up-case form is seen to be below 0x80 (a unit names may not hold has a form of
    // 0x100). Any other name is gone over again unit by unit.
    unsigned seen = 0;
    for (std::size_t k = 0; k < unitCount; ++k) {
      const unsigned unit = units[k];
      const unsigned up = asciiUp_[unit & 0x7F];
      seen |= unit | up;
      hash = static_cast<std::uint16_t>(std::rotr(hash, 1) + (up & 0xFF));
      hash = std::rotr(hash, 1);
      text[k] = static_cast<char>(unit);
    }
    if (seen < 0x80) {
      length = unitCount;
      unitCount = 0;
    } else {
      hash = 0;
    }
    for (std::size_t k = 0; k < unitCount; ++k) {
      const char16_t unit = units[k];
      if (unit < 0x80) {
        if (forbiddenAscii[unit])
          return fail(error, setDamage(i, "a character names may not hold"));
        addToHash(upcase_[unit]);
        text[length++] = static_cast<char>(unit);
        continue;
      }
      addToHash(upcase_[unit]);
      char32_t point = unit;
      if (point >= 0xD800 && point <= 0xDBFF && k + 1 < unitCount && units[k + 1] >= 0xDC00 &&
          units[k + 1] <= 0xDFFF) {
        // A pair: the second unit is hashed here too, and the two make four bytes.
        ++k;
        addToHash(upcase_[units[k]]);
        point = 0x10000 + ((point - 0xD800) << 10) + (units[k] - 0xDC00);
      } else if (point >= 0xD800 && point <= 0xDFFF) {
        point = 0xFFFD;  // half a pair: no character of its own
      }
      if (point < 0x800) {
        text[length++] = static_cast<char>(0xC0 | (point >> 6));
        text[length++] = static_cast<char>(0x80 | (point & 0x3F));
      } else if (point < 0x10000) {
        text[length++] = static_cast<char>(0xE0 | (point >> 12));
        text[length++] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        text[length++] = static_cast<char>(0x80 | (point & 0x3F));
      } else {
        text[length++] = static_cast<char>(0xF0 | (point >> 18));
        text[length++] = static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        text[length++] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        text[length++] = static_cast<char>(0x80 | (point & 0x3F));
      }
    }
    if (hash != read16(stream + 4)) return fail(error, setDamage(i, "name hash does not match"));

    DirectoryItem& item = items.emplace_back();
    item.nameOffset = static_cast<std::uint32_t>(names.size());
    names.append(text, length);
    item.nameLength = static_cast<std::uint16_t>(length);
    item.attributes = static_cast<std::uint8_t>(read16(entry + 4) & 0x37);
    const std::uint32_t modified = read32(entry + 12);
    item.time = static_cast<std::uint16_t>(modified & 0xFFFF);
    item.date = static_cast<std::uint16_t>(modified >> 16);
    item.tenMs = entry[21];
    item.utcOffset = entry[23];
    const std::uint8_t flags = stream[1];
    item.validDataLength = read64(stream + 8);
    item.extent.firstCluster = read32(stream + 20);
    item.extent.dataLength = read64(stream + 24);
    item.extent.noFatChain = (flags & 2) != 0;
    const Extent& data = item.extent;
    if (item.validDataLength > data.dataLength) {
      return fail(error, setDamage(i, "valid data length beyond data length"));
    }
    if (data.dataLength >> 62 != 0) return fail(error, setDamage(i, "impossible data length"));
    if (data.dataLength != 0) {
      const std::uint64_t clusters =
          (data.dataLength + layout_.clusterBytes - 1) / layout_.clusterBytes;
      if ((flags & 1) == 0) return fail(error, setDamage(i, "data without clusters"));
      if (!isDataCluster(data.firstCluster)) {
        return fail(error, setDamage(i, "first cluster out of range"));
      }
      if (clusters > layout_.clusterCount ||
          (data.noFatChain && data.firstCluster - 2 + clusters > layout_.clusterCount)) {
        return fail(error, setDamage(i, "clusters beyond the end of the volume"));
      }
    }
    if ((item.attributes & 0x10) != 0 &&
        (data.dataLength == 0 || data.dataLength > maxDirectoryBytes)) {
      return fail(error, setDamage(i, "a directory of impossible length"));
    }
    i += secondaries;
  }
  if (checkInEights && !setsSound(group, groupCounts, grouped)) {
    return fail(error, "checksum does not match");
  }
  return true;
}

}  // namespace kestan::exfat
