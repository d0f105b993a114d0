/*
 * Plays a drive from a tree of nodes in memory, and wraps a drive to inject faults. MemoryDrive
 * gathers all matches of a search in findFirst and hands them out through findNext, so one drive
 * runs one search at a time. FaultyDrive counts each call that its overrides take before passing
 * it on, and filters vanished names out of what comes back.
 */
#include "support/memory_drive.h"

#include <cstring>
#include <stdexcept>

#include "platform/dos_errors.h"
#include "platform/dos_path.h"
#include "platform/dos_wildcard.h"

namespace kestan::testing {

// Names are compared exactly, case included, and no components at all means the root. The pointer
// holds only until a sibling of the node is added, since that may move the children.
MemoryDrive::Node* MemoryDrive::find(const std::vector<std::string>& components) {
  Node* node = &root_;
  for (const std::string& component : components) {
    Node* next = nullptr;
    for (Node& child : node->children) {
      if (component == child.entry.name) next = &child;
    }
    if (next == nullptr) return nullptr;
    node = next;
  }
  return node;
}

MemoryDrive::Node& MemoryDrive::add(const std::string& path, const FoundEntry& entry) {
  std::vector<std::string> components = splitDosPath(path.c_str());
  if (components.empty()) throw std::invalid_argument("no name in " + path);
  components.pop_back();
  Node* parent = find(components);
  // The root is told by its address, because nothing here marks its entry as a directory.
  if (parent == nullptr || (parent != &root_ && (parent->entry.attributes & attrDirectory) == 0)) {
    throw std::invalid_argument("no parent directory for " + path);
  }
  parent->children.push_back({entry, {}});
  return parent->children.back();
}

MemoryDrive& MemoryDrive::directory(const std::string& path, std::uint16_t date) {
  FoundEntry entry;
  entry.attributes = attrDirectory;
  entry.date = date;
  setEntryName(entry, splitDosPath(path.c_str()).back());
  add(path, entry);
  return *this;
}

MemoryDrive& MemoryDrive::file(const std::string& path, std::int64_t size, std::uint8_t attributes,
                               std::uint16_t date) {
  FoundEntry entry;
  entry.attributes = attributes;
  entry.size = size;
  entry.date = date;
  setEntryName(entry, splitDosPath(path.c_str()).back());
  add(path, entry);
  return *this;
}

int MemoryDrive::findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                           FoundEntry& entry) {
  calls.push_back(std::string("findFirst ") + directory + " " + pattern);
  search_.begin();
  std::vector<std::string> components = splitDosPath(directory);
  Node* node = find(components);
  if (node == nullptr || (node != &root_ && (node->entry.attributes & attrDirectory) == 0)) {
    return dosPathNotFound;
  }
  // The root has no dot entries, and elsewhere they come only when the mask asks for directories.
  // Like other names they must match the pattern.
  if (!components.empty() && (mask & attrDirectory) != 0) {
    components.pop_back();
    // With the last component dropped, components names the parent: in \UTIL\B the ".." entry
    // shows UTIL's date, in \UTIL it shows rootDate. The lookup cannot fail, as node was reached
    // through that parent.
    const std::uint16_t dotDates[2] = {
        node->entry.date, components.empty() ? rootDate : find(components)->entry.date};
    const char* dotNames[2] = {".", ".."};
    for (int i = 0; i < 2; ++i) {
      if (!matchesSearchPattern(dotNames[i], pattern)) continue;
      FoundEntry dot;
      dot.attributes = attrDirectory;
      dot.date = dotDates[i];
      setEntryName(dot, dotNames[i]);
      search_.add(dot);
    }
  }
  for (const Node& child : node->children) {
    const std::uint8_t attributes = child.entry.attributes;
    // A hidden, system or directory entry needs each of those bits in the mask: a hidden system
    // file stays out when only attrHidden is asked for. Read-only and archive bits keep nothing
    // out.
    if ((attributes & ~mask & (attrHidden | attrSystem | attrDirectory)) != 0) continue;
    if (matchesSearchPattern(child.entry.name, pattern)) search_.add(child.entry);
  }
  return search_.first(entry);
}

int MemoryDrive::findNext(FoundEntry& entry) {
  calls.push_back("findNext");
  return search_.next(entry);
}

int MemoryDrive::getDiskFree(DiskSpace& figures) {
  calls.push_back("getDiskFree");
  if (failDiskFree) return dosInvalidDrive;
  figures = space;
  return 0;
}

PathKind MemoryDrive::fileStatus(const char* path) {
  calls.push_back(std::string("fileStatus ") + path);
  const Node* node = find(splitDosPath(path));
  if (node == nullptr) return PathKind::Missing;
  if (node == &root_ || (node->entry.attributes & attrDirectory) != 0) return PathKind::Directory;
  return PathKind::File;
}

// Steps the inner drive directly, so passing over a vanished entry does not count towards failAt.
// The name is looked at only after a success, when entry has been filled.
int FaultyDrive::skipVanished(int result, FoundEntry& entry) {
  while (result == 0 && vanished.count(entry.name) != 0) result = inner_.findNext(entry);
  return result;
}

int FaultyDrive::findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                           FoundEntry& entry) {
  // failsNow counts as it tests, so it must run exactly once per call. Only the call whose number
  // equals failAt fails; later ones go through again.
  if (failsNow()) return failureCode;
  return skipVanished(inner_.findFirst(directory, pattern, mask, entry), entry);
}

int FaultyDrive::findNext(FoundEntry& entry) {
  // A failed step does not reach the inner drive, so its search stays where it was and the next
  // findNext gives the entry that was held back.
  if (failsNow()) return failureCode;
  return skipVanished(inner_.findNext(entry), entry);
}

int FaultyDrive::getDiskFree(DiskSpace& space) {
  if (failsNow()) return failureCode;
  return inner_.getDiskFree(space);
}

PathKind FaultyDrive::fileStatus(const char* path) {
  if (failsNow()) return PathKind::Missing;
  return inner_.fileStatus(path);
}

}  // namespace kestan::testing
