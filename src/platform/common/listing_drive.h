// A machine's directory tree seen as a DOS drive: the part every machine shares. The machine
// lists a directory, tells the status of one entry, enters a subdirectory and answers the
// free-space query; everything else happens here, once for all machines: the stack of open
// directories of the current path, the resolution of a DOS path, the DOS names of the entries,
// the look-up of a component, the "." and ".." entries, the pattern and attribute filtering, the
// file status and the search.
//
// The directories of the current path stay open with their name tables (machine names and DOS
// names), so that resolving the next request reads no ancestor again; a request that leaves
// part of the path drops those directories. Each directory is read once per search, and only
// the entries that match are asked for their status. Memory thus grows with the depth of the
// tree and the size of its directories, not with the number of files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dates/dos_date.h"
#include "platform/collected_search.h"
#include "platform/drive_backend.h"

namespace kestan {

// One entry of a directory as the machine lists it.
struct ListedName {
  std::string name;       // the machine's own name of the entry ("My Documents")
  std::string shortName;  // the 8.3 name the volume keeps for it; empty when it keeps none
};

// What the machine tells of one entry.
struct EntryStatus {
  std::uint8_t attributes = 0;  // the DOS attribute bits
  std::int64_t size = 0;        // 0 for a directory
  DosDateTime modified;         // on the local clock
};

// The DOS names of the entries of one directory, in the order of entries: the volume's short
// name (upper-cased) where it keeps one; for every other entry the name that assignShortNames
// gives its own name, with the volume's short names counted as taken. An entry that no name
// can be found for gets the empty string.
std::vector<std::string> dosNamesOf(const std::vector<ListedName>& entries);

class ListingDrive : public DriveBackend {
 public:
  ~ListingDrive() override;
  ListingDrive(const ListingDrive&) = delete;
  ListingDrive& operator=(const ListingDrive&) = delete;

  int findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                FoundEntry& entry) override;
  int findNext(FoundEntry& entry) override;
  PathKind fileStatus(const char* path) override;
  const char* failureReason() override { return failure_.empty() ? nullptr : failure_.c_str(); }
  // The machine's name of the directory, and its host path where hostPathOf gives one.
  bool nativeNamesOf(const char* path, NativeNames& names) override;

  // What the drive holds and has done, for tests: the directories of the current path kept
  // open (the root included), and how many times a directory was read.
  std::size_t openLevels() const { return levels_.size(); }
  std::size_t directoryReads() const { return directoryReads_; }

 protected:
  // The machine's handle on one open directory. Destroying it closes the directory.
  class Directory {
   public:
    virtual ~Directory() = default;
  };

  // One listed entry, as the machine's calls see it.
  struct Entry {
    std::string name;        // the machine's name
    std::string dosName;     // empty when no DOS name could be given: the entry is not shown
    std::uint32_t slot = 0;  // its place in the list that listDirectory gave
  };

  // The drive over the open root directory; nothing is read before the first request.
  explicit ListingDrive(std::unique_ptr<Directory> root);

  // Lists the entries of directory into names, in any order, "." and ".." left out. Returns
  // false when the directory cannot be read (names are then disregarded).
  virtual bool listDirectory(Directory& directory, std::vector<ListedName>& names) = 0;
  // The status of entry (listed by the last listDirectory of directory), or false when it
  // cannot be had: the entry is then left out, as one that is gone.
  virtual bool statEntry(Directory& directory, const Entry& entry, EntryStatus& status) = 0;
  // Opens the subdirectory entry of parent when a search may enter it (a directory of this
  // volume, not a link, a mount point or another volume) and gives its modification time;
  // nullptr otherwise.
  virtual std::unique_ptr<Directory> enterDirectory(Directory& parent, const Entry& entry,
                                                    DosDateTime& modified) = 0;
  // Why the last listDirectory that failed could not read the directory, as the machine says
  // it ("Permission denied"); empty when it does not say.
  virtual std::string lastListFailure() { return std::string(); }
  // The modification time of the root, asked for the first time a ".." entry shows it.
  virtual DosDateTime rootModified() = 0;

  Directory& rootDirectory() { return *levels_.front().directory; }

  // The host path of the directory at machinePath (machine names from the root joined by "/",
  // "" for the root), or empty when the machine has no such paths. By default empty.
  virtual std::string hostPathOf(const std::string& /*machinePath*/) { return std::string(); }

  // The DOS name of the entry called name (the machine's name) in the directory that
  // dosPathThrough reached last, or nothing when it has no such entry.
  std::optional<std::string> dosNameInLast(const std::string& name);

  // The DOS path ("\" for the root, "\SRC\MYDOCU~1" below it) of the directory reached from
  // the root through the machine names given, or nothing when one of them is no directory of
  // this drive. The names stay pinned: a directory on the way that cannot be listed (and so
  // searches as empty) still leads on to the next of them.
  std::optional<std::string> dosPathThrough(const std::vector<std::string>& names);

 private:
  // One directory of the current path.
  struct Level {
    std::string dosName;  // the component as requested, upper case; empty for the root
    std::string path;     // machine names from the root, joined by "/"; "" for the root
    std::unique_ptr<Directory> directory;
    DosDateTime modified;
    bool modifiedKnown = false;
    bool listed = false;
    bool readable = false;                 // the last read succeeded
    std::vector<Entry> entries;            // sorted by machine name
    std::vector<std::uint32_t> byDosName;  // indices of the named entries, in DOS name order
  };

  void dropLevelsFrom(std::size_t count);
  // Reads the level's directory and gives its entries DOS names.
  void list(Level& level);
  // The index in level of the entry that the DOS component names (its DOS name, or its
  // machine name typed in full in any case), or npos.
  std::size_t lookUp(const Level& level, const std::string& component) const;
  // Enters entry index of the last level as a new level; false when it may not be entered.
  bool push(std::size_t index, const std::string& dosName);
  // The level for the directory whose path from the root has these components, or nullptr.
  Level* resolve(const std::vector<std::string>& components);
  DosDateTime modifiedOf(Level& level);
  // The "." and ".." entries of the last level that match pattern.
  void addDotEntries(const char* pattern);
  // The entries of level that match pattern and mask.
  void addMatches(Level& level, const char* pattern, std::uint8_t mask);

  std::vector<Level> levels_;
  // For a directory on a pinned way: the machine name of its next step.
  std::map<std::string, std::string> pinnedNames_;
  std::size_t directoryReads_ = 0;
  CollectedSearch search_;
  std::string failure_;  // the reason of the last search that could not read its directory
};

}  // namespace kestan
