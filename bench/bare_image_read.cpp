// The floor of a FAT image walk: the boot sector, the first FAT in one read, each directory's
// clusters read once (one pread per run of adjacent clusters), every entry parsed (long-name
// parts gathered and checked against their short entry, attributes, size, date, first
// cluster), nothing printed but one line of totals at the end. A directory is read and parsed
// whole before its subdirectories are entered.
//
//   bare_image_read IMAGE
//
// prints "files F directories D bytes B" (directories below the root, bytes the sum of the
// files' sizes). Reads FAT12, FAT16 and FAT32 volumes without a partition table.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int depthLimit = 64;

struct Volume {
  int fd = -1;
  int fatBits = 0;
  std::uint32_t bytesPerSector = 0;
  std::uint32_t clusterBytes = 0;
  std::uint64_t dataStart = 0;  // byte offset of cluster 2
  std::uint64_t rootStart = 0;  // FAT12/16: byte offset of the fixed root directory
  std::uint32_t rootBytes = 0;  // FAT12/16: its size
  std::uint32_t rootCluster = 0;
  std::uint32_t clusterCount = 0;
  std::vector<std::uint8_t> fat;
};

struct Totals {
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
  std::uint64_t bytes = 0;
  std::uint64_t longNames = 0;
  std::uint64_t longNameUnits = 0;
  std::uint32_t latestDate = 0;
};

std::uint32_t get16(const std::uint8_t* p) {
  return p[0] | (p[1] << 8);
}
std::uint32_t get32(const std::uint8_t* p) {
  return get16(p) | (static_cast<std::uint32_t>(get16(p + 2)) << 16);
}

bool readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t count = pread(fd, bytes, size, static_cast<off_t>(offset));
    if (count <= 0) return false;
    bytes += count;
    size -= static_cast<std::size_t>(count);
    offset += static_cast<std::uint64_t>(count);
  }
  return true;
}

bool openVolume(Volume& volume) {
  std::uint8_t boot[512];
  if (!readAt(volume.fd, boot, sizeof boot, 0)) return false;
  volume.bytesPerSector = get16(boot + 11);
  std::uint32_t sectorsPerCluster = boot[13];
  std::uint32_t reserved = get16(boot + 14);
  std::uint32_t fats = boot[16];
  std::uint32_t rootEntries = get16(boot + 17);
  std::uint32_t totalSectors = get16(boot + 19) != 0 ? get16(boot + 19) : get32(boot + 32);
  std::uint32_t fatSectors = get16(boot + 22) != 0 ? get16(boot + 22) : get32(boot + 36);
  if (volume.bytesPerSector < 512 || sectorsPerCluster == 0 || fats == 0 || fatSectors == 0) {
    return false;
  }
  std::uint32_t rootSectors =
      (rootEntries * 32 + volume.bytesPerSector - 1) / volume.bytesPerSector;
  std::uint64_t firstData = reserved + std::uint64_t{fats} * fatSectors + rootSectors;
  if (firstData >= totalSectors) return false;
  volume.clusterCount = static_cast<std::uint32_t>((totalSectors - firstData) / sectorsPerCluster);
  volume.fatBits = volume.clusterCount < 4085 ? 12 : volume.clusterCount < 65525 ? 16 : 32;
  volume.clusterBytes = sectorsPerCluster * volume.bytesPerSector;
  volume.dataStart = firstData * volume.bytesPerSector;
  volume.rootStart = (reserved + std::uint64_t{fats} * fatSectors) * volume.bytesPerSector;
  volume.rootBytes = rootEntries * 32;
  volume.rootCluster = volume.fatBits == 32 ? get32(boot + 44) : 0;
  // The whole first FAT, in one read.
  volume.fat.resize(std::size_t{fatSectors} * volume.bytesPerSector);
  return readAt(volume.fd, volume.fat.data(), volume.fat.size(),
                std::uint64_t{reserved} * volume.bytesPerSector);
}

// The FAT entry of cluster; 0 when it lies outside the table.
std::uint32_t nextCluster(const Volume& volume, std::uint32_t cluster) {
  const std::vector<std::uint8_t>& fat = volume.fat;
  if (volume.fatBits == 32) {
    std::size_t at = std::size_t{cluster} * 4;
    return at + 4 <= fat.size() ? get32(&fat[at]) & 0x0FFFFFFF : 0;
  }
  if (volume.fatBits == 16) {
    std::size_t at = std::size_t{cluster} * 2;
    return at + 2 <= fat.size() ? get16(&fat[at]) : 0;
  }
  std::size_t at = cluster + cluster / 2;
  if (at + 2 > fat.size()) return 0;
  std::uint32_t pair = get16(&fat[at]);
  return (cluster & 1) != 0 ? pair >> 4 : pair & 0x0FFF;
}

bool isData(const Volume& volume, std::uint32_t cluster) {
  return cluster >= 2 && cluster < volume.clusterCount + 2;
}

// Reads a directory's clusters into bytes: one pread per run of adjacent clusters, the chain
// cut at the volume's cluster count so that a loop cannot run on.
bool readChain(const Volume& volume, std::uint32_t first, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  std::uint32_t cluster = first;
  std::uint32_t steps = 0;
  while (isData(volume, cluster) && steps < volume.clusterCount) {
    std::uint32_t runStart = cluster;
    std::uint32_t runLength = 1;
    std::uint32_t next = nextCluster(volume, cluster);
    while (next == cluster + 1 && steps + runLength < volume.clusterCount) {
      cluster = next;
      ++runLength;
      next = nextCluster(volume, cluster);
    }
    std::size_t at = bytes.size();
    bytes.resize(at + std::size_t{runLength} * volume.clusterBytes);
    std::uint64_t offset = volume.dataStart + std::uint64_t{runStart - 2} * volume.clusterBytes;
    if (!readAt(volume.fd, bytes.data() + at, std::size_t{runLength} * volume.clusterBytes,
                offset)) {
      return false;
    }
    steps += runLength;
    cluster = next;
  }
  return true;
}

std::uint8_t shortNameChecksum(const std::uint8_t* name) {
  std::uint8_t sum = 0;
  for (int i = 0; i < 11; ++i)
    sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

// One buffer per level, sized once so that a deeper call never moves the ones above it.
std::vector<std::vector<std::uint8_t>> levelBuffers(depthLimit);
std::vector<std::vector<std::uint32_t>> levelSubdirectories(depthLimit);

void walk(const Volume& volume, std::uint32_t firstCluster, int depth, Totals& totals) {
  if (depth >= depthLimit) return;
  std::vector<std::uint8_t>& bytes = levelBuffers[depth];
  std::vector<std::uint32_t>& subdirectories = levelSubdirectories[depth];
  subdirectories.clear();
  if (firstCluster == 0) {
    bytes.resize(volume.rootBytes);
    if (!readAt(volume.fd, bytes.data(), bytes.size(), volume.rootStart)) return;
  } else if (!readChain(volume, firstCluster, bytes)) {
    return;
  }

  char16_t longName[260];
  int longParts = 0;
  std::uint8_t longChecksum = 0;
  for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32) {
    const std::uint8_t* entry = &bytes[at];
    if (entry[0] == 0x00) break;
    if (entry[0] == 0xE5) {
      longParts = 0;
      continue;
    }
    std::uint8_t attributes = entry[11];
    if ((attributes & 0x3F) == 0x0F) {
      // A long-name part: 13 UTF-16 units in three pieces, the last part first.
      int order = entry[0] & 0x1F;
      if ((entry[0] & 0x40) != 0) {
        longParts = order;
        longChecksum = entry[13];
      } else if (order != longParts - 1 || entry[13] != longChecksum) {
        longParts = 0;
        continue;
      } else {
        longParts = order;
      }
      if (order < 1 || order > 20) {
        longParts = 0;
        continue;
      }
      static constexpr int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      for (int i = 0; i < 13; ++i) {
        longName[(order - 1) * 13 + i] = static_cast<char16_t>(get16(entry + offsets[i]));
      }
      continue;
    }
    bool hasLongName = longParts == 1 && shortNameChecksum(entry) == longChecksum;
    longParts = 0;
    if ((attributes & 0x08) != 0) continue;  // the volume label
    if (entry[0] == '.' && (entry[1] == ' ' || entry[1] == '.')) continue;
    if (hasLongName) {
      ++totals.longNames;
      int length = 0;
      while (length < 260 && longName[length] != 0 && longName[length] != 0xFFFF) ++length;
      totals.longNameUnits += static_cast<std::uint64_t>(length);
    }
    std::uint32_t date = get16(entry + 24);
    if (date > totals.latestDate) totals.latestDate = date;
    std::uint32_t cluster =
        get16(entry + 26) | (volume.fatBits == 32 ? get16(entry + 20) << 16 : 0);
    if ((attributes & 0x10) != 0) {
      ++totals.directories;
      if (isData(volume, cluster)) subdirectories.push_back(cluster);
    } else {
      ++totals.files;
      totals.bytes += get32(entry + 28);
    }
  }
  for (std::uint32_t cluster : subdirectories) walk(volume, cluster, depth + 1, totals);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_image_read IMAGE\n");
    return 2;
  }
  Volume volume;
  volume.fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (volume.fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  if (!openVolume(volume)) {
    std::fprintf(stderr, "%s: not a FAT volume\n", argv[1]);
    return 1;
  }
  Totals totals;
  walk(volume, volume.fatBits == 32 ? volume.rootCluster : 0, 0, totals);
  close(volume.fd);
  std::printf("files %llu directories %llu bytes %llu\n",
              static_cast<unsigned long long>(totals.files),
              static_cast<unsigned long long>(totals.directories),
              static_cast<unsigned long long>(totals.bytes));
  return 0;
}
