/*
 * Lays out a small exFAT volume as a byte vector that tests can read, damage and repair. The
 * constructor fixes the geometry, and the add methods and setModified only record items. build()
 * then hands out clusters in item order and writes the boot regions, FAT, bitmap, up-case table
 * and entry sets. Cluster numbers and entry set offsets of items are therefore meaningful only
 * after build(). The two static fix methods recompute a checksum in place once a test has changed
 * the bytes it covers.
 */
#include "exfat_test_image.h"

#include <algorithm>
#include <cstring>

namespace kestan::testing {

namespace {

// Writes the low byte first, one byte at a time, so the image is the same on any host and p needs
// no alignment. Bits above the sixteenth are dropped.
void put16(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}
void put32(std::uint8_t* p, std::uint32_t value) {
  put16(p, value & 0xFFFF);
  put16(p + 2, value >> 16);
}
void put64(std::uint8_t* p, std::uint64_t value) {
  put32(p, static_cast<std::uint32_t>(value));
  put32(p + 4, static_cast<std::uint32_t>(value >> 32));
}

// Must agree with the up-case table build() writes, which also maps only a to z; otherwise the
// stored name hashes would not match the volume's own table.
char16_t upcased(char16_t unit) {
  return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit;
}

// A name entry holds 15 units, so 15 units take one entry and 16 take two.
std::uint32_t nameEntries(const std::u16string& name) {
  return static_cast<std::uint32_t>((name.size() + 14) / 15);
}

}  // namespace

std::uint16_t exfatNameHash(const std::u16string& name) {
  std::uint16_t hash = 0;
  for (char16_t unit : name) {
    const char16_t up = upcased(unit);
    for (std::uint8_t byte :
         {static_cast<std::uint8_t>(up & 0xFF), static_cast<std::uint8_t>(up >> 8)}) {
      // Rotates the 16-bit hash right by one, then adds the byte, low byte of each unit first. For
      // "a", up-cased to 0x41, the hash is 0x0041 after the first byte and 0x8020 after the zero
      // high byte.
      hash = static_cast<std::uint16_t>(((hash & 1) << 15) + (hash >> 1) + byte);
    }
  }
  return hash;
}

ExfatBuilder::ExfatBuilder(std::uint32_t clusterSectors, std::uint32_t totalSectors)
    : clusterSectors_(clusterSectors), totalSectors_(totalSectors) {
  // The FAT sized for the most clusters the sectors could hold, the heap from the next cluster
  // boundary.
  const std::uint32_t most = totalSectors / clusterSectors;
  // Two extra entries, since cluster numbers start at 2. With the default 4096 sectors and
  // one-sector clusters this gives 33 sectors, a heap at sector 57 and 4039 clusters.
  fatLength_ = ((most + 2) * 4 + 511) / 512;
  heapSector_ = 24 + fatLength_;
  heapSector_ = (heapSector_ + clusterSectors - 1) / clusterSectors * clusterSectors;
  clusterCount_ = (totalSectors - heapSector_) / clusterSectors;
  Item root;
  root.directory = true;
  root.attributes = 0x10;
  root.clusters = 1;
  root.chained = true;
  // Goes in first so that its index equals the constant root. Its parent stays -1, so it is
  // counted in no directory.
  items_.push_back(root);
}

int ExfatBuilder::addDirectory(int parent, const std::u16string& name, std::uint32_t clusters,
                               bool chained) {
  Item item;
  item.parent = parent;
  item.name = name;
  item.directory = true;
  item.attributes = 0x10;
  item.clusters = clusters;
  item.chained = chained;
  items_.push_back(item);
  return static_cast<int>(items_.size() - 1);
}

int ExfatBuilder::addFile(int parent, const std::u16string& name, std::uint64_t size,
                          std::uint8_t attributes, bool chained) {
  Item item;
  item.parent = parent;
  item.name = name;
  item.size = size;
  item.attributes = attributes;
  item.chained = chained;
  // Rounds up: with 512-byte clusters 513 bytes take two, and an empty file takes none.
  item.clusters = static_cast<std::uint32_t>((size + clusterBytes() - 1) / clusterBytes());
  items_.push_back(item);
  return static_cast<int>(items_.size() - 1);
}

void ExfatBuilder::setModified(int item, std::uint16_t date, std::uint16_t time, std::uint8_t tenMs,
                               std::uint8_t utcOffset) {
  items_[item].date = date;
  items_[item].time = time;
  items_[item].tenMs = tenMs;
  items_[item].utcOffset = utcOffset;
}

// Counts a file entry, a stream entry and the name entries for each child, plus the root's bitmap
// and up-case entries. It must match what build() writes, because the directory's chain is sized
// from it.
std::uint32_t ExfatBuilder::entriesOf(int directory) const {
  std::uint32_t entries = directory == root ? 2 : 0;
  for (const Item& item : items_) {
    if (item.parent == directory) entries += 2 + nameEntries(item.name);
  }
  return entries;
}

std::uint64_t ExfatBuilder::clusterOffset(std::uint32_t cluster) const {
  return (std::uint64_t{heapSector_} + std::uint64_t{cluster - 2} * clusterSectors_) * 512;
}

std::uint64_t ExfatBuilder::fatEntryOffset(std::uint32_t cluster) const {
  return 24 * 512 + std::uint64_t{cluster} * 4;
}

std::uint32_t ExfatBuilder::bitmapClusters() const {
  return ((clusterCount_ + 7) / 8 + clusterBytes() - 1) / clusterBytes();
}

// build() may enlarge the root to hold its entries, so before that call the result counts a single
// root cluster.
std::uint32_t ExfatBuilder::systemClusters() const {
  return bitmapClusters() + 1 + items_[root].clusters;  // the up-case table takes one
}

void ExfatBuilder::fixSetChecksum(std::vector<std::uint8_t>& image, std::uint64_t offset) {
  std::uint8_t* set = image.data() + offset;
  // The second byte of the set counts the entries after the first. The set is read as one
  // contiguous run, so use this only where its entries adjoin in the image.
  const std::size_t bytes = (std::size_t{set[1]} + 1) * 32;
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    // These two bytes hold the checksum itself.
    if (i == 2 || i == 3) continue;
    sum = static_cast<std::uint16_t>(((sum & 1) << 15) + (sum >> 1) + set[i]);
  }
  put16(set + 2, sum);
}

void ExfatBuilder::fixBootChecksum(std::vector<std::uint8_t>& image, std::uint64_t regionOffset) {
  std::uint8_t* region = image.data() + regionOffset;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 11 * 512; ++i) {
    // The volume flags and the percentage in use may change while a volume is in use, so exFAT
    // keeps them out of the sum.
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) << 31) + (sum >> 1) + region[i];
  }
  for (std::size_t at = 11 * 512; at < 12 * 512; at += 4) put32(region + at, sum);
}

std::vector<std::uint8_t> ExfatBuilder::build() {
  std::vector<std::uint8_t> image(std::size_t{totalSectors_} * 512);
  const std::uint32_t cb = clusterBytes();

  // Clusters: the bitmap, the up-case table, the root, then every item in order.
  nextCluster_ = 2;
  const std::uint32_t bitmapCluster = nextCluster_;
  nextCluster_ += bitmapClusters();
  const std::uint32_t upcaseCluster = nextCluster_++;
  std::vector<std::vector<std::uint32_t>> chains(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) {
    Item& item = items_[i];
    if (item.directory) {
      // Grows a directory that asked for too little: 17 entries are 544 bytes and need two
      // 512-byte clusters.
      item.clusters = std::max(item.clusters, (entriesOf(static_cast<int>(i)) * 32 + cb - 1) / cb);
    }
    std::vector<std::uint32_t>& chain = chains[i];
    for (std::uint32_t k = 0; k < item.clusters; ++k) chain.push_back(nextCluster_++);
    // A chained directory's clusters run backwards over the volume.
    if (item.directory && item.chained && i != root) std::reverse(chain.begin(), chain.end());
    // For a reversed chain this is the highest number: clusters 10 to 12 are chained 12, 11, 10
    // and the directory starts at 12.
    item.firstCluster = chain.empty() ? 0 : chain.front();
  }

  // The boot region and its backup.
  std::uint8_t* boot = image.data();
  boot[0] = 0xEB;
  boot[1] = 0x76;
  boot[2] = 0x90;
  std::memcpy(boot + 3, "EXFAT   ", 8);
  put64(boot + 72, totalSectors_);
  put32(boot + 80, 24);
  put32(boot + 84, fatLength_);
  put32(boot + 88, heapSector_);
  put32(boot + 92, clusterCount_);
  put32(boot + 96, items_[root].firstCluster);
  put32(boot + 100, 0x1234ABCD);
  put16(boot + 104, 0x0100);
  boot[108] = 9;
  // The boot sector stores the cluster size as a power of two, so 8 sectors become 3.
  // clusterSectors must be a power of two for this to agree with the rest of the layout.
  std::uint8_t shift = 0;
  while ((1u << shift) < clusterSectors_) ++shift;
  boot[109] = shift;
  boot[110] = 1;
  boot[111] = 0x80;
  boot[112] = 0xFF;
  boot[510] = 0x55;
  boot[511] = 0xAA;
  for (int sector = 1; sector <= 8; ++sector) put32(image.data() + sector * 512 + 508, 0xAA550000);
  // Has to follow every write to the first eleven sectors and precede the copy, so that the backup
  // carries the same valid checksum.
  fixBootChecksum(image, 0);
  std::memcpy(image.data() + 12 * 512, image.data(), 12 * 512);

  // The FAT: the volume's structures and every chained item.
  std::uint8_t* fat = image.data() + 24 * 512;
  put32(fat, 0xFFFFFFF8);
  put32(fat + 4, 0xFFFFFFFF);
  for (std::uint32_t k = 0; k < bitmapClusters(); ++k) {
    put32(fat + 4 * (bitmapCluster + k),
          k + 1 < bitmapClusters() ? bitmapCluster + k + 1 : 0xFFFFFFFF);
  }
  put32(fat + 4 * upcaseCluster, 0xFFFFFFFF);
  for (std::size_t i = 0; i < items_.size(); ++i) {
    // Entries of unchained items stay zero; their stream entry carries the NoFatChain flag
    // instead.
    if (!items_[i].chained) continue;
    const std::vector<std::uint32_t>& chain = chains[i];
    for (std::size_t k = 0; k < chain.size(); ++k) {
      put32(fat + 4 * chain[k], k + 1 < chain.size() ? chain[k + 1] : 0xFFFFFFFF);
    }
  }

  // The bitmap: every cluster handed out.
  std::uint8_t* bitmap = image.data() + clusterOffset(bitmapCluster);
  for (std::uint32_t cluster = 2; cluster < nextCluster_; ++cluster) {
    // Cluster 2 is bit 0 of the first byte and cluster 10 is bit 0 of the second.
    bitmap[(cluster - 2) / 8] |= static_cast<std::uint8_t>(1u << ((cluster - 2) % 8));
  }

  // The up-case table: 97 units that stay as they are, then a to z as A to Z.
  std::vector<std::uint8_t> upcase(4 + 26 * 2);
  put16(upcase.data(), 0xFFFF);
  put16(upcase.data() + 2, 0x61);
  for (int k = 0; k < 26; ++k) put16(upcase.data() + 4 + 2 * k, 'A' + k);
  std::memcpy(image.data() + clusterOffset(upcaseCluster), upcase.data(), upcase.size());
  std::uint32_t upcaseSum = 0;
  for (std::uint8_t byte : upcase) upcaseSum = ((upcaseSum & 1) << 31) + (upcaseSum >> 1) + byte;

  // Directory entries, written through each directory's chain.
  std::vector<std::uint32_t> used(items_.size(), 0);  // entries written per directory
  // Hands out the directory's next free 32-byte slot, so the order of calls is the order on the
  // volume. With 512-byte clusters the seventeenth slot is at byte 512, the start of the second
  // cluster in the chain.
  const auto entryAt = [&](int directory) {
    const std::uint64_t byte = std::uint64_t{used[directory]++} * 32;
    const std::uint32_t cluster = chains[directory][byte / cb];
    return image.data() + clusterOffset(cluster) + byte % cb;
  };
  std::uint8_t* entry = entryAt(root);
  entry[0] = 0x81;
  put32(entry + 20, bitmapCluster);
  put64(entry + 24, (clusterCount_ + 7) / 8);
  entry = entryAt(root);
  entry[0] = 0x82;
  put32(entry + 4, upcaseSum);
  put32(entry + 20, upcaseCluster);
  put64(entry + 24, upcase.size());
  for (std::size_t i = 1; i < items_.size(); ++i) {
    Item& item = items_[i];
    const std::uint32_t names = nameEntries(item.name);
    std::uint8_t* file = entryAt(item.parent);
    std::vector<std::uint8_t*> parts = {file};
    item.setOffset = static_cast<std::uint64_t>(file - image.data());
    file[0] = 0x85;
    file[1] = static_cast<std::uint8_t>(1 + names);
    put16(file + 4, item.attributes);
    // The date is the high half, so the defaults give 0x50C16000. The same stamp serves as
    // created, modified and accessed time.
    const std::uint32_t stamp = std::uint32_t{item.date} << 16 | item.time;
    put32(file + 8, stamp);
    put32(file + 12, stamp);
    put32(file + 16, stamp);
    file[21] = item.tenMs;
    file[22] = item.utcOffset;
    file[23] = item.utcOffset;
    file[24] = item.utcOffset;
    std::uint8_t* stream = entryAt(item.parent);
    parts.push_back(stream);
    // A directory's length covers its whole clusters, however few entries it holds; a file's is
    // its exact size.
    const std::uint64_t length = item.directory ? std::uint64_t{item.clusters} * cb : item.size;
    stream[0] = 0xC0;
    stream[1] = static_cast<std::uint8_t>(0x01 | (item.chained ? 0 : 0x02));
    stream[3] = static_cast<std::uint8_t>(item.name.size());
    put16(stream + 4, exfatNameHash(item.name));
    put64(stream + 8, length);
    put32(stream + 20, length == 0 ? 0 : item.firstCluster);
    put64(stream + 24, length);
    for (std::uint32_t k = 0; k < names; ++k) {
      std::uint8_t* part = entryAt(item.parent);
      parts.push_back(part);
      part[0] = 0xC1;
      for (std::size_t c = 0; c < 15 && k * 15 + c < item.name.size(); ++c) {
        put16(part + 2 + 2 * c, item.name[k * 15 + c]);
      }
    }
    // The set's entries may lie in clusters apart.
    std::uint16_t sum = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      for (std::size_t b = 0; b < 32; ++b) {
        // Only the first entry holds the checksum, so bytes 2 and 3 of the later entries do count.
        // The sum comes last because it needs every entry of the set filled in.
        if (k == 0 && (b == 2 || b == 3)) continue;
        sum = static_cast<std::uint16_t>(((sum & 1) << 15) + (sum >> 1) + parts[k][b]);
      }
    }
    put16(file + 2, sum);
  }
  return image;
}

}  // namespace kestan::testing
