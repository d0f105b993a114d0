/*
 * Answers DOS-style requests for searches, disk space, keys, memory and output from drive trees
 * held in memory, so that a test can set up a condition and then inspect what was asked. A path
 * given to a service is first made full by makeFullPath, and find then walks its components down
 * to a node. findFirst copies the matching entries into searches_, and findNext steps through that
 * copy by the handle in the caller's entry. summariseDirectory runs on the same two methods. A
 * drive must be added before its directories, and a directory before its contents.
 */
#include "support/memory_volume.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "platform/directory_summary.h"
#include "platform/dos_errors.h"
#include "platform/dos_path.h"
#include "platform/dos_wildcard.h"

namespace kestan::testing {

namespace {

std::string upper(std::string text) {
  for (char& c : text) c = foldUpper(c);
  return text;
}

// Splits "C:\A\B" into the drive letter and its components.
bool splitFull(const std::string& path, char& letter, std::vector<std::string>& components) {
  if (path.size() < 2 || path[1] != ':') return false;
  letter = foldUpper(path[0]);
  components.clear();
  std::string part;
  // The loop runs one step past the last character so that the end of the text closes the last
  // component too. Empty parts are dropped: "C:\A\" and "C:\A" both give the single component A,
  // and "C:\" gives none.
  for (std::size_t i = 2; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (!part.empty()) components.push_back(upper(part));
      part.clear();
    } else {
      part += path[i];
    }
  }
  return true;
}

}  // namespace

std::string readable(const std::string& bytes) {
  std::string text;
  for (char c : bytes) {
    // The cast matters where char is signed: there 0xB3 is held as a negative number and would
    // match no case.
    switch (static_cast<unsigned char>(c)) {
      case 0xB3:
        text += '|';
        break;
      case 0xC3:
        text += '+';
        break;
      case 0xC0:
        text += '`';
        break;
      case 0xDA:
        text += ',';
        break;
      case 0xC4:
        text += '-';
        break;
      default:
        text += c;
    }
  }
  return text;
}

std::uint16_t dosDate(int year, int month, int day) {
  // The year from 1980 goes into bits 9 and up, the month into bits 5 to 8 and the day into bits 0
  // to 4. For 15 March 1994 that is 14 << 9 | 3 << 5 | 15 = 0x1C6F. Values out of range would
  // spill into the neighbouring field.
  return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}

MemoryVolume::MemoryVolume() = default;

MemoryVolume::~MemoryVolume() {
  // Blocks the code under test never released are freed here.
  for (void* block : blocks_) std::free(block);
}

MemoryVolume::Drive& MemoryVolume::addDrive(char letter) {
  // Adding a letter a second time returns the existing drive with its tree intact. The reference
  // stays good as further drives are added, since a map does not move its elements.
  Drive& d = drives_[foldUpper(letter)];
  d.root.attributes = attrDirectory;
  return d;
}

MemoryVolume::Drive& MemoryVolume::drive(char letter) {
  // Throws std::out_of_range for a drive that was not added.
  return drives_.at(foldUpper(letter));
}

MemoryVolume::Node* MemoryVolume::find(const std::string& fullPath) {
  char letter;
  std::vector<std::string> components;
  if (!splitFull(fullPath, letter, components)) return nullptr;
  auto it = drives_.find(letter);
  if (it == drives_.end()) return nullptr;
  // With no components the walk ends at once and the root itself is the answer.
  Node* node = &it->second.root;
  for (const std::string& component : components) {
    Node* next = nullptr;
    if (node->isDirectory()) {
      for (auto& child : node->children) {
        // An exact comparison is enough, because addNode stores names in upper case and splitFull
        // folds the components the same way. If two children share a name, the later one is found.
        if (child->name == component) next = child.get();
      }
    }
    if (next == nullptr) return nullptr;
    node = next;
  }
  return node;
}

namespace {

MemoryVolume::Node& addNode(MemoryVolume& volume, const std::string& path) {
  // Only a backslash separates the name from its parent here. "C:\UTIL\A.TXT" is cut at 7, into
  // the parent "C:\UTIL" and the name A.TXT.
  std::size_t cut = path.find_last_of('\\');
  if (cut == std::string::npos) throw std::invalid_argument("not a full path: " + path);
  std::string parentPath = path.substr(0, cut);
  if (parentPath.size() == 2) parentPath += '\\';
  MemoryVolume::Node* parent = volume.find(parentPath);
  if (parent == nullptr || !parent->isDirectory()) {
    throw std::invalid_argument("no parent directory for " + path);
  }
  auto node = std::make_unique<MemoryVolume::Node>();
  node->name = upper(path.substr(cut + 1));
  // Entries are kept in the order they were added, which is the order a search reports them. A
  // name already present is not looked for, so adding it twice makes two entries.
  parent->children.push_back(std::move(node));
  return *parent->children.back();
}

}  // namespace

MemoryVolume::Node& MemoryVolume::addDirectory(const std::string& path,
                                               std::uint8_t extraAttributes, std::uint16_t date) {
  Node& node = addNode(*this, path);
  node.attributes = static_cast<std::uint8_t>(attrDirectory | extraAttributes);
  node.date = date;
  return node;
}

MemoryVolume::Node& MemoryVolume::addFile(const std::string& path, std::int64_t size,
                                          std::uint8_t attributes, std::uint16_t date) {
  Node& node = addNode(*this, path);
  node.attributes = attributes;
  node.size = size;
  node.date = date;
  return node;
}

void MemoryVolume::remove(const std::string& path) {
  std::size_t cut = path.find_last_of('\\');
  std::string parentPath = path.substr(0, cut);
  if (parentPath.size() == 2) parentPath += '\\';
  Node* parent = find(parentPath);
  if (parent == nullptr) return;
  std::string name = upper(path.substr(cut + 1));
  // Children are owned by their parent, so removing a directory destroys its whole subtree, and
  // Node pointers into it become invalid. A search already open still reports the removed entry,
  // since it works from copies.
  std::erase_if(parent->children, [&](const auto& child) { return child->name == name; });
}

void MemoryVolume::setCurrentDirectory(char letter, const std::string& directory) {
  drive(letter).currentDirectory = directory;
}

bool MemoryVolume::summariseDirectory(const char* directoryPath, const FileSelection& selection,
                                      DirectorySummary& summary) {
  if (!sumsDirectories) return false;
  ++summaries;
  summary = DirectorySummary();
  FoundEntry entry;
  // The pattern is appended directly, so directoryPath must end in its separator: "C:\UTIL\"
  // becomes "C:\UTIL\*.*". Going through findFirst also logs a call and, if anything matches, ends
  // a search the caller had open.
  int result = findFirst((std::string(directoryPath) + "*.*").c_str(), selection.mask, entry);
  // These results mean that the directory could not be searched at all. They are passed on in the
  // summary's status, and the return value is still true because the question was answered.
  if (result == dosPathNotFound || result == dosAccessDenied || result == dosOtherVolume) {
    summary.status = result;
    return true;
  }
  for (; result == 0; result = findNext(entry)) summariseEntry(selection, entry, summary);
  // An error counts as breaking off only if some entries had already been summed; the normal end
  // of a search does not count.
  if (result != dosNoMoreFiles && summary.entries != 0) summary.brokeOff = result;
  return true;
}

int MemoryVolume::findFirst(const char* fileSpec, std::uint8_t mask, FoundEntry& entry) {
  // Logged before any check, so searches that fail appear in the log as well.
  calls.push_back("findFirst " + std::string(fileSpec) + " " + std::to_string(mask));
  char full[pathBufferSize];
  if (makeFullPath(full, fileSpec, sizeof full) == nullptr) return 3;
  std::string fullPath = full;
  std::size_t cut = fullPath.find_last_of('\\');
  // The trailing backslash stays on the directory, so a root is exactly three characters long, as
  // in "C:\". The test for isRoot relies on this.
  std::string directory = fullPath.substr(0, cut + 1);
  std::string pattern = fullPath.substr(cut + 1);
  Node* dir = find(directory);
  if (dir == nullptr || !dir->isDirectory()) return 3;
  if (dir->searchFailure != 0) return dir->searchFailure;

  Search search;
  auto consider = [&](const std::string& name, const Node& node) {
    // Hidden, system and directory entries are reported only if the mask asks for them. Other
    // attributes, such as archive, do not keep an entry out.
    if ((node.attributes & attrHidden) && !(mask & attrHidden)) return;
    if ((node.attributes & attrSystem) && !(mask & attrSystem)) return;
    if (node.isDirectory() && !(mask & attrDirectory)) return;
    if (!matchesSearchPattern(name.c_str(), pattern.c_str())) return;
    FoundEntry found;
    found.attributes = node.attributes;
    found.date = node.date;
    found.size = node.isDirectory() ? 0 : node.size;
    found.executable = node.executable;
    std::strncpy(found.name, name.c_str(), nameSlotSize - 1);
    search.entries.push_back(found);
  };
  bool isRoot = directory.size() == 3;
  if (!isRoot) {
    // A root has no dot entries. Elsewhere both take the attributes and date of the searched
    // directory itself, ".." included, and pass the same filters as the children.
    consider(".", *dir);
    consider("..", *dir);
  }
  for (const auto& child : dir->children) consider(child->name, *child);
  // Returning before searches_ is cleared means that a search without matches leaves an earlier
  // one open.
  if (search.entries.empty()) return 18;

  searches_.clear();  // a new search abandons an earlier one
  std::uint32_t handle = nextSearch_++;
  // Entry 0 is handed out right here, so findNext continues from 1.
  search.next = 1;
  entry = search.entries[0];
  entry.searchHandle = handle;
  // The search stays open until findNext reports its end.
  searches_[handle] = std::move(search);
  if (openSearches() > maxOpenSearches) maxOpenSearches = openSearches();
  return 0;
}

int MemoryVolume::findNext(FoundEntry& entry) {
  auto it = searches_.find(entry.searchHandle);
  // An unknown handle gets the same answer as an exhausted search. Handles are not reset, so the
  // handle of an abandoned search does not pick up its successor.
  if (it == searches_.end()) return 18;
  Search& search = it->second;
  // With three matches, findFirst gives entry 0, two calls here give 1 and 2, and the third call
  // closes the search.
  if (search.next >= search.entries.size()) {
    searches_.erase(it);
    return 18;
  }
  // The stored copies carry no handle of this search, so it is saved before the entry is
  // overwritten and then put back.
  std::uint32_t handle = entry.searchHandle;
  entry = search.entries[search.next++];
  entry.searchHandle = handle;
  return 0;
}

int MemoryVolume::getDiskFree(int driveNumber, DiskSpace& space) {
  calls.push_back("getDiskFree " + std::to_string(driveNumber));
  // Drives count from 1, so 3 gives 'C'. Number 0 is refused below and does not stand for the
  // current drive.
  char letter = static_cast<char>('A' + driveNumber - 1);
  auto it = drives_.find(letter);
  if (driveNumber < 1 || driveNumber > 26 || it == drives_.end() || it->second.failDiskFree) {
    return 15;
  }
  const Drive& d = it->second;
  space.totalClusters = d.totalClusters;
  space.freeClusters = d.freeClusters;
  space.sectorsPerCluster = d.sectorsPerCluster;
  space.bytesPerSector = d.bytesPerSector;
  space.totalClustersKnown = d.totalClustersKnown;
  return 0;
}

char* MemoryVolume::makeFullPath(char* out, const char* fileSpec, std::size_t size) {
  return resolveFullPath(out, fileSpec, size, currentDrive_, [this](char letter) -> const char* {
    // A null result tells resolveFullPath that there is no such drive.
    auto it = drives_.find(letter);
    return it == drives_.end() ? nullptr : it->second.currentDirectory.c_str();
  });
}

PathKind MemoryVolume::fileStatus(const char* path) {
  calls.push_back("fileStatus " + std::string(path));
  char full[pathBufferSize];
  if (makeFullPath(full, path, sizeof full) == nullptr) return PathKind::Missing;
  std::string text = full;
  // A path with wildcards names no single entry, so it counts as missing.
  if (text.find_first_of("*?") != std::string::npos) return PathKind::Missing;
  Node* node = find(text);
  if (node == nullptr) return PathKind::Missing;
  return node->isDirectory() ? PathKind::Directory : PathKind::File;
}

int MemoryVolume::readKey() {
  calls.push_back("readKey");
  if (keys.empty()) return -1;
  int key = keys.front();
  keys.pop_front();
  return key;
}

const char* MemoryVolume::getEnvironment(const char* name) {
  auto it = environment.find(name);
  // The pointer refers to the text inside environment and holds only until that entry is changed
  // or removed.
  return it == environment.end() ? nullptr : it->second.c_str();
}

LocalTime MemoryVolume::localTime(std::int64_t time) {
  std::time_t shifted = static_cast<std::time_t>(time + utcOffsetSeconds);
  std::tm parts{};
  // The offset is already added, so converting as UTC keeps the host's time zone out of the
  // result. With time 0 and an offset of 3600 the hour is 1. Month and year keep the tm
  // convention: January is 0 and 1970 is 70.
  gmtime_r(&shifted, &parts);
  LocalTime local;
  local.minute = parts.tm_min;
  local.hour = parts.tm_hour;
  local.day = parts.tm_mday;
  local.month = parts.tm_mon;
  local.year = parts.tm_year;
  return local;
}

void* MemoryVolume::allocateBlock(std::size_t size) {
  ++allocationCount;
  if (failAllocationAt > 0 && allocationCount >= failAllocationAt) return nullptr;
  // malloc(0) may return null, which a caller would take for a failed allocation.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) blocks_.insert(block);
  return block;
}

void MemoryVolume::releaseBlock(void* block) {
  if (block == nullptr) return;
  auto it = blocks_.find(block);
  // A second release of the same block, or a pointer that did not come from allocateBlock, stops
  // the test here before free sees it.
  if (it == blocks_.end()) throw std::logic_error("releaseBlock of a block not allocated");
  blocks_.erase(it);
  std::free(block);
}

void MemoryVolume::exitProgram(int status) {
  calls.push_back("exitProgram " + std::to_string(status));
  // The throw unwinds the callers, so their destructors run, and the test catches the status.
  throw ProgramExit{status};
}

void MemoryVolume::writeDiagnostic(const char* text) {
  calls.push_back("writeDiagnostic " + std::string(text != nullptr ? text : ""));
  diagnostics += text != nullptr ? text : "";
  diagnostics += '\n';
}

void MemoryVolume::writeLine(const char* text) {
  // The text must not be null here, unlike in writeDiagnostic.
  output += text;
  output += '\n';
}

}  // namespace kestan::testing
