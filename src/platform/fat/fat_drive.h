// The drive backend over one FAT volume: directory searches, file status and free space,
// answered from the volume's directory entries and FAT.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/drive_backend.h"
#include "platform/fat/fat_volume.h"

namespace kestan::fat {

class FatDrive final : public DriveBackend {
 public:
  // image must stay valid while the drive lives; storage, when given, is what keeps it so
  // (a file mapping or a buffer) and is released with the drive.
  FatDrive(std::span<const std::uint8_t> image, const VolumeLayout& layout,
           std::shared_ptr<const void> storage = nullptr);

  int findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                FoundEntry& entry) override;
  int findNext(FoundEntry& entry) override;
  int getDiskFree(DiskSpace& space) override;
  PathKind fileStatus(const char* path) override;

  const FatVolume& volume() const { return volume_; }
  // How many path components have been looked up in their parent directory over the drive's
  // life (the path cache saves the rest).
  std::uint64_t componentLookups() const { return componentLookups_; }

 private:
  // One directory of the path resolved last: its name in its parent and its first cluster.
  struct PathStep {
    std::string name;
    std::uint32_t firstCluster = 0;
  };

  // Finds the directory that path (from the root, components separated by backslashes)
  // names. Reuses the directories of the path resolved last, so a depth-first walk looks
  // each directory up once.
  bool resolveDirectory(const std::string& path, DirectoryPlace& place);
  // The first cluster of the subdirectory name of the directory at parent (parentCluster 0
  // for the root). Fails for a missing name, a name that is not a directory, and a damaged
  // directory: a first cluster that is not a data cluster, that belongs to the root or to a
  // directory above on the path (a loop back up the tree), that an earlier entry of the same
  // directory already names, or whose ".." entry does not lead back to parent (a directory
  // cross-linked into another). So every directory is reached by one path at most, and a
  // walk of any image visits no more directories than the volume has clusters.
  bool lookUpSubdirectory(DirectoryPlace parent, std::uint32_t parentCluster,
                          const std::string& name, std::uint32_t& cluster);
  // Looks name up among the entries of place that a search could return; index counts the
  // visible entries before it.
  bool findByName(DirectoryPlace place, const std::string& name, DirectoryEntry& entry,
                  std::size_t& index);
  bool leadsBackTo(std::uint32_t child, std::uint32_t parentCluster);
  bool isOnPath(std::uint32_t cluster) const;

  std::shared_ptr<const void> storage_;
  FatVolume volume_;
  std::vector<PathStep> path_;
  std::uint64_t componentLookups_ = 0;
  std::optional<std::uint32_t> freeClusters_;

  // The open search.
  bool searching_ = false;
  DirectoryReader reader_;
  std::string pattern_;
  std::uint8_t mask_ = 0;
};

}  // namespace kestan::fat
