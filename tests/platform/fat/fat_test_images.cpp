/*
 * Supplies FAT volumes to read and ways to compare what a drive shows. Small FAT12 volumes are
 * written byte by byte into a vector; larger images are filled by running mtools on a host tree in
 * a scratch directory. A search is drained into a vector, a walk runs one such search per
 * directory, and the inventory turns the walk into sorted text that a test can compare with its
 * own list.
 */
#include "fat_test_images.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

#include "platform/fat/fat_file_system.h"
#include "platform/image/volume_search.h"

namespace kestan::testing {

bool locateFatVolume(const image::ImageSource& image, int partition, fat::VolumeLayout& layout,
                     std::string& error) {
  const image::FileSystem* const fileSystems[] = {&fat::fileSystem()};
  image::FoundVolume found;
  // found is filled by the search, so the boot sector is read only once the search has succeeded.
  return image::findVolume(image, partition, fileSystems, found, error) &&
         fat::readBootSector(image, found.range.offset, found.range.size, layout, error);
}

bool locateFatVolume(std::span<const std::uint8_t> image, int partition, fat::VolumeLayout& layout,
                     std::string& error) {
  // The temporary MemoryImage lives until the call returns, so the caller's bytes need to stay
  // valid no longer than that.
  return locateFatVolume(image::MemoryImage(image), partition, layout, error);
}

// Splits at the first dot and cuts to 8 and 3 characters: "LONGNAME1.TEXT" gives "LONGNAMETEX".
// Case is kept, so callers pass upper case to match a stored name.
std::string storedName(const std::string& name) {
  std::string stored(11, ' ');
  // The dot split would turn "." into eleven blanks, so the dot entries are copied as they are.
  if (name == "." || name == "..") {
    stored.replace(0, name.size(), name);
    return stored;
  }
  const std::size_t dot = name.find('.');
  const std::string base = name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  // The count replaced equals the count inserted, which keeps the string at 11 characters and the
  // extension at position 8.
  stored.replace(0, std::min<std::size_t>(base.size(), 8), base.substr(0, 8));
  stored.replace(8, std::min<std::size_t>(extension.size(), 3), extension.substr(0, 3));
  return stored;
}

// ---- TinyVolume ---------------------------------------------------------------------------------

namespace {
constexpr std::size_t sector = 512;
constexpr std::size_t fatStart = sector;       // sector 1
// The FAT copies fill sectors 1 and 2. The root's 16 slots of 32 bytes take exactly one sector.
constexpr std::size_t rootStart = 3 * sector;  // sector 3
constexpr std::size_t dataStart = 4 * sector;  // sector 4: cluster 2
}  // namespace

TinyVolume::TinyVolume(std::uint32_t totalSectors) : bytes(totalSectors * sector, 0) {
  std::uint8_t* boot = bytes.data();
  boot[0] = 0xEB;
  boot[1] = 0x3C;
  boot[2] = 0x90;
  std::memcpy(boot + 3, "TESTFAT ", 8);
  set16(11, 512);  // bytes per sector
  boot[13] = 1;    // sectors per cluster
  set16(14, 1);    // reserved sectors
  boot[16] = 2;    // FATs
  set16(17, 16);   // root entries
  // The field has 16 bits, so totalSectors must not exceed 65535.
  set16(19, static_cast<std::uint16_t>(totalSectors));
  boot[21] = 0xF8;  // media
  set16(22, 1);     // sectors per FAT
  boot[510] = 0x55;
  boot[511] = 0xAA;
  // Entries 0 and 1 are reserved and belong to no cluster. The low byte of entry 0 repeats the
  // media byte; the FAT then starts F8 FF FF.
  setFat(0, 0xFF8);
  setFat(1, 0xFFF);
}

std::uint32_t TinyVolume::clusterCount() const {
  // Takes off the boot sector, two FATs and the root: 64 sectors give 60 clusters. It follows the
  // size of bytes, so edits to the boot sector do not change it.
  return static_cast<std::uint32_t>(bytes.size() / sector - 4);
}

void TinyVolume::set16(std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void TinyVolume::set32(std::size_t offset, std::uint32_t value) {
  set16(offset, static_cast<std::uint16_t>(value));
  set16(offset + 2, static_cast<std::uint16_t>(value >> 16));
}

// Two 12-bit entries share three bytes, so the half byte of the neighbour must be kept. Writing
// 0x123 to cluster 3 puts 3 in the high half of byte 4 and 0x12 in byte 5; the low half of byte 4
// belongs to cluster 2.
void TinyVolume::setFat(std::uint32_t cluster, std::uint32_t value) {
  for (std::size_t copy = 0; copy < 2; ++copy) {
    std::uint8_t* fat = bytes.data() + fatStart + copy * sector;
    // Cluster 340 ends at byte 511 of its FAT sector; a higher one would spill into the next
    // sector.
    const std::size_t offset = cluster + cluster / 2;
    if ((cluster & 1) != 0) {
      fat[offset] = static_cast<std::uint8_t>((fat[offset] & 0x0F) | ((value << 4) & 0xF0));
      fat[offset + 1] = static_cast<std::uint8_t>(value >> 4);
    } else {
      fat[offset] = static_cast<std::uint8_t>(value);
      fat[offset + 1] = static_cast<std::uint8_t>((fat[offset + 1] & 0xF0) | ((value >> 8) & 0x0F));
    }
  }
}

// Links follow the order given: {2, 5, 3} writes 2 to 5, 5 to 3 and an end mark in 3. An empty
// list writes nothing.
void TinyVolume::chain(const std::vector<std::uint32_t>& clusters) {
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    setFat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : 0xFFF);
  }
}

// index runs from 0 to 15; slot 16 would lie in the first data cluster. The pointer is lost if
// bytes is resized.
std::uint8_t* TinyVolume::rootSlot(int index) {
  return bytes.data() + rootStart + index * 32;
}

// Data clusters are numbered from 2, so clusterSlot(2, 0) is byte 2048. A smaller cluster number
// would wrap around.
std::uint8_t* TinyVolume::clusterSlot(std::uint32_t cluster, int index) {
  return bytes.data() + dataStart + (cluster - 2) * sector + index * 32;
}

// stored11 must hold at least 11 bytes. Only the low 16 bits of firstCluster are stored; the
// fields not set here stay zero.
void TinyVolume::writeEntry(std::uint8_t* slot, const std::string& stored11,
                            std::uint8_t attributes, std::uint32_t firstCluster, std::uint32_t size,
                            std::uint16_t date, std::uint16_t time) {
  std::memset(slot, 0, 32);
  std::memcpy(slot, stored11.data(), 11);
  slot[11] = attributes;
  slot[22] = static_cast<std::uint8_t>(time);
  slot[23] = static_cast<std::uint8_t>(time >> 8);
  slot[24] = static_cast<std::uint8_t>(date);
  slot[25] = static_cast<std::uint8_t>(date >> 8);
  slot[26] = static_cast<std::uint8_t>(firstCluster);
  slot[27] = static_cast<std::uint8_t>(firstCluster >> 8);
  for (int i = 0; i < 4; ++i) slot[28 + i] = static_cast<std::uint8_t>(size >> (8 * i));
}

std::uint8_t* TinyVolume::appendEntry(std::uint32_t parent, const std::string& name,
                                      std::uint8_t attributes, std::uint32_t firstCluster,
                                      std::uint32_t size, std::uint16_t date) {
  // The counter starts at 0 for a new parent and moves only here, so entries written straight into
  // a slot are not counted and can be overwritten.
  const int index = nextSlot_[parent]++;
  std::uint8_t* slot = parent == rootParent ? rootSlot(index) : clusterSlot(parent, index);
  writeEntry(slot, storedName(name), attributes, firstCluster, size, date);
  return slot;
}

// Call this before other entries are appended to cluster, so that "." and ".." land in slots 0 and
// 1. The extra attributes go on the parent's entry alone.
void TinyVolume::addDirectory(std::uint32_t parent, const std::string& name, std::uint32_t cluster,
                              std::uint8_t extraAttributes) {
  appendEntry(parent, name, attrDirectory | extraAttributes, cluster);
  appendEntry(cluster, ".", attrDirectory, cluster);
  // Under the root this stores cluster 0, the value FAT uses for a ".." that leads to the root.
  appendEntry(cluster, "..", attrDirectory, parent);
  setFat(cluster, 0xFFF);
}

// ---- Tools --------------------------------------------------------------------------------------

int runShell(const std::string& command, std::string* output) {
  // popen captures standard output alone, so errors are merged into it. TZ=UTC keeps file times
  // the same on machines in different zones.
  const std::string full =
      "PATH=\"$PATH:/usr/sbin:/sbin\" MTOOLS_SKIP_CHECK=1 TZ=UTC; export "
      "MTOOLS_SKIP_CHECK TZ; " +
      command + " 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  std::string text;
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  const int status = ::pclose(pipe);
  if (output != nullptr) *output = text;
  // -1 stands for a shell that could not be started or did not exit normally, such as one ended by
  // a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveImageTools() {
  // The static runs the check once per process; the loop stops with status 1 at the first tool it
  // cannot find.
  static const bool present =
      runShell(
          "for tool in mkfs.fat fsck.fat mformat mcopy mmd mattrib mdir touch; do "
          "command -v $tool >/dev/null || exit 1; done") == 0;
  return present;
}

ScratchDirectory::ScratchDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestan-fat-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs a mutable string.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

ImageItem directoryItem(const std::string& imagePath, const std::string& attributeFlags) {
  ImageItem item;
  item.imagePath = imagePath;
  item.directory = true;
  item.attributeFlags = attributeFlags;
  return item;
}

ImageItem fileItem(const std::string& imagePath, std::size_t size, const std::string& modified,
                   const std::string& attributeFlags) {
  ImageItem item;
  item.imagePath = imagePath;
  item.size = size;
  item.modified = modified;
  item.attributeFlags = attributeFlags;
  return item;
}

// The order is fixed: host tree, copy, then flags, since mattrib needs the entries to exist. The
// ASSERTs return from this function only, so a caller carries on after a failure.
void populateImage(const ScratchDirectory& scratch, const std::filesystem::path& image,
                   const std::vector<ImageItem>& items) {
  // A fresh tree for each call keeps files of an earlier image out of this one.
  static int trees = 0;
  const std::filesystem::path tree = scratch.path("tree" + std::to_string(trees++));
  std::filesystem::create_directories(tree);
  std::string output;
  for (const ImageItem& item : items) {
    const std::filesystem::path host = tree / item.imagePath;
    if (item.directory) {
      std::filesystem::create_directories(host);
      continue;
    }
    std::vector<std::uint8_t> content(item.size);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i);
    writeFileBytes(host, content);
    // mcopy -m carries the host file's time over, so the time is set here before the copy.
    ASSERT_EQ(runShell("touch -d " + quoted(item.modified + " UTC") + " " + quoted(host.string()),
                       &output),
              0)
        << output;
  }
  const std::string target = " -i " + quoted(image.string()) + " ";
  // The * stays outside the quotes so that the shell expands it to the top-level names.
  ASSERT_EQ(runShell("cd " + quoted(tree.string()) + " && mcopy -s -m" + target + "* ::/", &output),
            0)
      << output;
  for (const ImageItem& item : items) {
    // The flags are left unquoted so that "+h +s" reaches mattrib as two arguments.
    if (item.attributeFlags.empty()) continue;
    ASSERT_EQ(
        runShell("mattrib" + target + item.attributeFlags + " " + quoted("::/" + item.imagePath),
                 &output),
        0)
        << output;
  }
}

bool fsckClusters(const std::filesystem::path& image, std::uint64_t& used, std::uint64_t& total,
                  std::string* report) {
  std::string output;
  // The exit status is ignored because fsck.fat also returns nonzero for damage it finds, which
  // some tests plant; the summary line decides instead. report is filled even when that line is
  // absent.
  runShell("fsck.fat -n " + quoted(image.string()), &output);
  if (report != nullptr) *report = output;
  // "IMAGE: N files, USED/TOTAL clusters"
  const std::size_t at = output.find(" files, ");
  if (at == std::string::npos) return false;
  unsigned long long usedCount = 0;
  unsigned long long totalCount = 0;
  if (std::sscanf(output.c_str() + at, " files, %llu/%llu clusters", &usedCount, &totalCount) !=
      2) {
    return false;
  }
  used = usedCount;
  total = totalCount;
  return true;
}

// ---- Searches -----------------------------------------------------------------------------------

std::vector<FoundEntry> searchAll(DriveBackend& drive, const std::string& directory,
                                  const std::string& pattern, std::uint8_t mask) {
  std::vector<FoundEntry> entries;
  FoundEntry entry;
  // A bound far above any directory a test builds, so a fault shows as a failure, not a hang.
  constexpr std::size_t limit = 100000;
  // A failing findFirst gives an empty list, the same as a pattern with no match.
  for (int status = drive.findFirst(directory.c_str(), pattern.c_str(), mask, entry);
       status == 0 && entries.size() < limit; status = drive.findNext(entry)) {
    entries.push_back(entry);
  }
  return entries;
}

std::vector<std::string> namesOf(const std::vector<FoundEntry>& entries) {
  std::vector<std::string> names;
  for (const FoundEntry& entry : entries) names.emplace_back(entry.name);
  return names;
}

// searchAll finishes a directory's search before visit is called, so visit may start searches of
// its own without cutting this one short.
void walkDrive(DriveBackend& drive,
               const std::function<void(const std::string& directory, const FoundEntry&)>& visit,
               std::size_t directoryLimit) {
  std::size_t searched = 0;
  const std::function<void(const std::string&)> walk = [&](const std::string& directory) {
    if (searched++ >= directoryLimit) return;
    std::vector<std::string> subdirectories;
    for (const FoundEntry& entry : searchAll(drive, directory)) {
      visit(directory, entry);
      const std::string name = entry.name;
      if ((entry.attributes & attrDirectory) != 0 && name != "." && name != "..") {
        subdirectories.push_back(name);
      }
    }
    for (const std::string& name : subdirectories) {
      const std::string child = directory + name + "\\";
      // For "\SUB\" the sum is 5 + 2 + 3 = 10. A directory that is too deep is still shown to
      // visit as an entry, but not entered.
      if (child.size() + 2 + 3 <= maxPathLength) walk(child);  // "C:" and "*.*" must fit
    }
  };
  walk("\\");
}

// Sorting removes the influence of directory order. README.TXT with 100 bytes, dated 1995-06-15,
// becomes "\README.TXT 100 1ecf 20"; expectedInventory must produce the same format.
std::vector<std::string> driveInventory(DriveBackend& drive) {
  std::vector<std::string> lines;
  walkDrive(drive, [&](const std::string& directory, const FoundEntry& entry) {
    const std::string name = entry.name;
    if (name == "." || name == "..") return;
    char text[64];
    if ((entry.attributes & attrDirectory) != 0) {
      std::snprintf(text, sizeof text, " dir %02x", entry.attributes);
    } else {
      std::snprintf(text, sizeof text, " %lld %04x %02x", static_cast<long long>(entry.size),
                    entry.date, entry.attributes);
    }
    lines.push_back(directory + name + text);
  });
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace kestan::testing
