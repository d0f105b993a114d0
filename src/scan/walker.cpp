#include "scan/walker.h"

#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "model/refusal.h"
#include "model/settings.h"
#include "model/tree_glyphs.h"
#include "platform/dos_errors.h"
#include "platform/dos_path.h"
#include "platform/dos_wildcard.h"
#include "scan/file_selection.h"
#include "scan/name_pool.h"

namespace kestan {

namespace {

// Buffer sizes, terminator included. The full path leaves room for the completion by
// "\*.*"; a completed path longer than a DOS path is refused. The display text holds the
// deepest prefix a valid path allows, a name and " & subs". The search path holds every
// child's search path whole, so that an overlong one reaches makeFullPath and is refused
// there with its own text.
constexpr std::size_t fullPathSize = pathBufferSize + 4;
constexpr std::size_t directoryPartSize = 256;
constexpr std::size_t directoryPathSize = 259;
constexpr std::size_t displayTextSize = 300;
// In the native view the name is the stored one: up to 255 UTF-16 units of a FAT long name,
// each at most three bytes in UTF-8.
constexpr std::size_t nativeDisplayTextSize = displayTextSize + 3 * 255;
constexpr std::size_t searchPathSize = directoryPathSize + nameSlotSize + 1 + 2 * 256;
constexpr std::size_t childPrefixSize = 260;

// What the walk knows of a directory's contents once its searches are done.
enum class Contents {
  Read,        // listed: its figures are its files
  Unread,      // could not be resolved, listed or entered, or vanished: its files are unknown
  MountPoint,  // another file system's mount point: listed here, its contents not read
  // Its own files read, but a directory somewhere below it was not (or is a mount point): a
  // command on it would act on what the walk did not see.
  ReadWithUnreadBelow,
};

// The working buffers of one directory level, in one block of the services' memory.
struct LevelRoom {
  char fullPath[fullPathSize];              // the resolved and completed search path
  char directoryPart[directoryPartSize];    // its directory, "\UTIL\OLD\"
  char directoryPath[directoryPathSize];    // drive and directory, "C:\UTIL\OLD\"
  char searchPath[searchPathSize];          // the search of the moment
  char childPrefix[childPrefixSize];        // the tree prefix of the subdirectories
  char displayText[nativeDisplayTextSize];  // the name & tree column
  PathParts parts;                          // the full path cut into its parts
};

// The rooms of the levels of one area, one per depth: a room is obtained when the walk first
// reaches its depth and serves every later directory at that depth; all are released with the
// area. The walk thus asks for memory once per depth, not once per directory.
class LevelRooms {
 public:
  explicit LevelRooms(DosServices& dos) : dos_(dos) {}
  LevelRooms(const LevelRooms&) = delete;
  LevelRooms& operator=(const LevelRooms&) = delete;
  ~LevelRooms() {
    for (LevelRoom* room : rooms_) dos_.releaseBlock(room);
  }

  // The room of the next depth, its texts empty.
  LevelRoom& enter() {
    if (depth_ == rooms_.size()) {
      void* block = dos_.allocateBlock(sizeof(LevelRoom));
      if (block == nullptr) refuseRun(dos_, nullptr, "out of memory for a working buffer");
      rooms_.push_back(new (block) LevelRoom);
    }
    LevelRoom& room = *rooms_[depth_++];
    room.fullPath[0] = '\0';
    room.directoryPart[0] = '\0';
    room.directoryPath[0] = '\0';
    room.searchPath[0] = '\0';
    room.childPrefix[0] = '\0';
    room.displayText[0] = '\0';
    return room;
  }
  void leave() { --depth_; }

 private:
  DosServices& dos_;
  std::vector<LevelRoom*> rooms_;
  std::size_t depth_ = 0;  // the rooms in use
};

// One directory level of the walk: what scanArea works with from its first step to its last.
struct Level {
  Level(WalkContext& walk, LevelRooms& rooms, const char* areaSpec, char* treePrefix,
        DirTotals& record)
      : walk(walk),
        dos(walk.dos),
        sink(walk.sink),
        rooms(rooms),
        areaSpec(areaSpec),
        treePrefix(treePrefix),
        record(record),
        room(rooms.enter()) {}
  ~Level() { rooms.leave(); }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

  WalkContext& walk;
  DosServices& dos;
  WalkSink& sink;
  LevelRooms& rooms;
  const char* areaSpec;
  char* treePrefix;
  DirTotals& record;

  LevelRoom& room;
  char* fullPath = room.fullPath;
  char* directoryPart = room.directoryPart;
  char* directoryPath = room.directoryPath;
  char* displayText = room.displayText;
  char* searchPath = room.searchPath;
  char* childPrefix = room.childPrefix;
  PathParts& parts = room.parts;
  std::size_t directoryPartLength = 0;
  std::size_t directoryPathLength = 0;
  std::size_t ownNameStart = 0;  // where the directory's own name begins in directoryPart
  // The subdirectories' full paths are this directory's path, their names and its pattern
  // (appendChildPath), with the pattern's parts as long as these.
  bool childrenByAppending = false;
  std::size_t baseNameLength = 0;
  std::size_t extensionLength = 0;
  std::size_t prefixLength = 0;
  bool topLevel = false;
  DiskSpace space;
  bool spaceKnown = false;
  std::uint16_t poolMark = 0;  // where this level's range of the name pool begins
  std::uint8_t mask = 0;       // the attribute mask of the main search
  bool searched = false;       // the directory's first search has been answered
  Contents contents = Contents::Read;
  bool holdsUnread = false;  // a subdirectory, or one below it, was not read whole
  bool followsTree = false;  // the sink asked for the walk's directories
  bool wantsFiles = false;   // and for every counted file
  std::size_t displayTextCapacity = displayTextSize;
  // The names the drive keeps for the directory, when it keeps them: shown in the native view,
  // and carried by records in either view.
  bool native = false;      // the tree shows them
  bool namesKnown = false;  // the drive gave them
  NativeNames nativeNames;

  int depth() const { return static_cast<int>(prefixLength / 2); }
  // The line of this directory as it stands now.
  DirectoryLine line(bool withSubdirs) const {
    DirectoryLine made{displayText, fullPath, record, depth(), withSubdirs};
    made.mountPoint = contents == Contents::MountPoint;
    made.unread = contents == Contents::Unread;
    if (namesKnown) {
      made.nativeName = nativeNames.name.c_str();
      made.hostPath = nativeNames.hostPath.c_str();
    }
    return made;
  }
  bool showsReportLines() const { return sink.style() == WalkSink::Style::ReportLines; }
};

// Appends text to a buffer the walker sized for it; a text that cannot fit means the sizes
// above are wrong, which is an internal error rather than a reason to write past the end.
void append(DosServices& dos, char* destination, const char* source, std::size_t capacity) {
  if (!appendText(destination, source, capacity)) {
    refuseRun(dos, "Internal error", "internal error: a path outgrew its buffer");
  }
}

bool isDotEntry(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

void appendToPool(DosServices& dos, const FoundEntry& entry) {
  char name[nameSlotSize];
  copyBytes(name, entry.name, nameSlotSize);
  name[nameSlotSize - 1] = '\0';
  poolStore(dos, namePool.poolCount, name);
}

// One line on standard error about something the walk leaves out, counted for the exit status.
void reportLeftOut(Level& level, const char* path, const char* what) {
  ++level.walk.leftOut;
  std::string line = "kestan: ";
  line += *path != '\0' ? path : "(the current directory)";
  line += ": ";
  line += what;
  level.dos.writeDiagnostic(line.c_str());
}

// Looks at the answer to the directory's first search: a directory that does not exist (an
// area named wrong, or a subdirectory that vanished since its parent was read) or that cannot
// be read is left out, and said so; another file system's mount point is left unread without
// a word, as it is no fault.
void checkFirstSearch(Level& level, int rc) {
  if (level.searched) return;
  level.searched = true;
  if (rc == dosOtherVolume) {
    level.contents = Contents::MountPoint;
  } else if (rc == dosPathNotFound) {
    level.contents = Contents::Unread;
    reportLeftOut(level, level.directoryPath,
                  level.topLevel ? "no such directory" : "directory vanished during the walk");
  } else if (rc == dosAccessDenied) {
    level.contents = Contents::Unread;
    std::string what = "cannot read directory";
    if (const char* reason = level.dos.failureReason()) {
      what += ": ";
      what += reason;
    }
    reportLeftOut(level, level.directoryPath, what.c_str());
  }
}

// A search that broke off after its first entry (the directory went away or stopped being
// readable while it was listed): what was counted is not the whole directory.
void checkLaterSearch(Level& level, int rc) {
  if (rc != dosAccessDenied && rc != dosPathNotFound) return;
  if (level.contents != Contents::Read) return;
  level.contents = Contents::Unread;
  reportLeftOut(level, level.directoryPath, "directory could not be read to its end");
}

// Whether a name the walk met matches the area's own pattern, for the count of what an area
// without a wildcard matched.
bool matchesAreaPattern(const Level& level, const char* name) {
  char pattern[2 * 256 + 1];
  pattern[0] = '\0';
  if (!appendText(pattern, level.parts.baseName, sizeof pattern) ||
      !appendText(pattern, level.parts.extension, sizeof pattern)) {
    return false;
  }
  return matchesSearchPattern(name, pattern);
}

bool isSelectedByMode(const DirTotals& record, std::size_t prefixLength) {
  switch (settings.reportMode) {
    case 'S':
      return record.fileCount != 0;
    case 'N':
      return record.fileCount == 0;
    case '1':
      return prefixLength <= 2;
    case '2':
      return prefixLength <= 4;
    default:  // A and T
      return true;
  }
}

// Whether the report mode lets a directory at this depth have a closing line with its
// subdirectories' totals.
bool levelAllowsClosingLine(std::size_t prefixLength) {
  if (settings.reportMode == '1') return prefixLength <= 2;
  if (settings.reportMode == '2') return prefixLength <= 4;
  return true;
}

// Whether the walk of this area counts every file of its volume, so that the volume's figures
// of used space can be held against the record.
bool coversWholeVolume(const PathParts& parts) {
  return settings.excludeCount == 0 && std::strcmp(parts.directory, "\\") == 0 &&
         std::strcmp(parts.baseName, "*") == 0 && std::strcmp(parts.extension, ".*") == 0 &&
         settings.criteriaCount == 0 && settings.scanSubdirs != 0 &&
         std::strchr("A12T", settings.reportMode) != nullptr;
}

// Resolves the area into level.fullPath and completes it with a pattern. Returns false, with
// the area handed on as unresolved, when that cannot be done.
bool resolveArea(Level& level) {
  DosServices& dos = level.dos;
  char* fullPath = level.fullPath;
  bool resolved = dos.makeFullPath(fullPath, level.areaSpec, pathBufferSize) != nullptr;
  if (resolved) {
    const std::size_t length = std::strlen(fullPath);
    if (length > 0 && fullPath[length - 1] == '\\') {
      append(dos, fullPath, "*.*", fullPathSize);
    } else if (std::strpbrk(fullPath, "*?") == nullptr &&
               dos.fileStatus(fullPath) == PathKind::Directory) {
      // A name that is a directory is walked whole: the name was met.
      ++level.walk.matched;
      append(dos, fullPath, "\\*.*", fullPathSize);
    }
    resolved = std::strlen(fullPath) <= maxPathLength;
  }
  if (!resolved) {
    const char* reason = dos.failureReason();
    const bool tooLong =
        std::strlen(level.areaSpec) > maxPathLength || std::strlen(fullPath) > maxPathLength;
    if (tooLong) {
      reason = "path longer than a DOS path (259 characters); not scanned";
    } else if (reason == nullptr) {
      reason =
          "invalid file specification (no such drive, a path above its root, or one "
          "longer than a DOS path)";
    }
    reportLeftOut(level, level.areaSpec, reason);
    level.sink.unresolvedPath(level.areaSpec);
  }
  return resolved;
}

bool hasWildcard(const char* text) {
  return std::strpbrk(text, "*?") != nullptr;
}

// The characters that resolving a path changes in a name: separators and lower-case letters.
constexpr std::array<bool, 256> changedByResolving = [] {
  std::array<bool, 256> changed{};
  changed['\\'] = true;
  changed['/'] = true;
  for (int c = 'a'; c <= 'z'; ++c) changed[static_cast<std::size_t>(c)] = true;
  return changed;
}();

// Whether resolving a path would leave a name within it as it is (upper case, no separator,
// not empty and no dot name), with its length into length when it would.
bool keepsItsForm(const char* name, std::size_t& length) {
  std::size_t i = 0;
  for (; name[i] != '\0'; ++i) {
    if (changedByResolving[static_cast<unsigned char>(name[i])]) return false;
  }
  if (i == 0 || isDotEntry(name)) return false;
  length = i;
  return true;
}

// The subdirectory name of the directory at parent, entered without resolving its path again:
// the parent's directory path is in the form resolution gives, and a name that keeps its form
// keeps the path in it, so the child's full path, its directory and its pattern are the
// parent's texts with the name put in. False, with nothing done, when the parent's pattern has
// no wildcard (resolving it then asks whether it names a directory), for a name resolution
// could change, and for a path longer than a DOS path or a directory longer than its part
// holds: resolution then handles it, refusing an overlong one with its own text.
bool appendChildPath(Level& level, const Level& parent, const char* name) {
  if (!parent.childrenByAppending) return false;
  std::size_t nameLength = 0;
  if (!keepsItsForm(name, nameLength)) return false;
  const std::size_t partLength = parent.directoryPartLength + nameLength + 1;
  const std::size_t pathLength = parent.directoryPathLength + nameLength + 1;
  const std::size_t patternLength = parent.baseNameLength + parent.extensionLength;
  if (partLength >= directoryPartSize || pathLength + patternLength > maxPathLength) return false;

  // The directory texts and their lengths, which splitFullPath then leaves as they are.
  char* directoryPart = level.directoryPart;
  std::memcpy(directoryPart, parent.directoryPart, parent.directoryPartLength);
  std::memcpy(directoryPart + parent.directoryPartLength, name, nameLength);
  directoryPart[partLength - 1] = '\\';
  directoryPart[partLength] = '\0';
  char* directoryPath = level.directoryPath;
  std::memcpy(directoryPath, parent.directoryPath, parent.directoryPathLength);
  std::memcpy(directoryPath + parent.directoryPathLength,
              directoryPart + parent.directoryPartLength, nameLength + 2);
  level.directoryPartLength = partLength;
  level.directoryPathLength = pathLength;
  level.ownNameStart = parent.directoryPartLength;
  level.baseNameLength = parent.baseNameLength;
  level.extensionLength = parent.extensionLength;
  level.childrenByAppending = true;

  const PathParts& from = parent.parts;
  PathParts& parts = level.parts;
  std::memcpy(parts.drive, from.drive, sizeof parts.drive);
  std::memcpy(parts.directory, directoryPart, partLength + 1);
  std::memcpy(parts.baseName, from.baseName, parent.baseNameLength + 1);
  std::memcpy(parts.extension, from.extension, parent.extensionLength + 1);

  char* fullPath = level.fullPath;
  std::memcpy(fullPath, directoryPath, pathLength);
  std::memcpy(fullPath + pathLength, from.baseName, parent.baseNameLength);
  std::memcpy(fullPath + pathLength + parent.baseNameLength, from.extension,
              parent.extensionLength + 1);
  return true;
}

// Clears the record and sets the directory texts from the parts of the full path, cut here
// unless appendChildPath made them (and the texts) with it.
void splitFullPath(Level& level, bool partsMade) {
  clearTotals(level.record);
  if (!partsMade) {
    level.parts = splitPath(level.fullPath);
    const PathParts& parts = level.parts;
    const std::size_t partLength = std::strlen(parts.directory);
    const std::size_t driveLength = std::strlen(parts.drive);
    std::memcpy(level.directoryPart, parts.directory, partLength + 1);
    std::memcpy(level.directoryPath, parts.drive, driveLength);
    std::memcpy(level.directoryPath + driveLength, parts.directory, partLength + 1);
    level.directoryPartLength = partLength;
    level.directoryPathLength = driveLength + partLength;
    std::size_t end = partLength;
    if (end > 0 && parts.directory[end - 1] == '\\') --end;
    std::size_t start = end;
    while (start > 0 && !isSeparator(parts.directory[start - 1])) --start;
    level.ownNameStart = start;
    level.baseNameLength = std::strlen(parts.baseName);
    level.extensionLength = std::strlen(parts.extension);
    level.childrenByAppending = level.baseNameLength < sizeof parts.baseName - 1 &&
                                level.extensionLength < sizeof parts.extension - 1 &&
                                (hasWildcard(parts.baseName) || hasWildcard(parts.extension));
  }
  if (settings.nativeView) level.displayTextCapacity = nativeDisplayTextSize;
  const WalkSink::Entries entries = level.sink.entries();
  level.followsTree = entries != WalkSink::Entries::None;
  level.wantsFiles = entries == WalkSink::Entries::DirectoriesAndFiles;
  if (settings.nativeView || settings.jsonRecords || level.followsTree) {
    level.namesKnown = level.dos.nativeNamesOf(level.directoryPath, level.nativeNames);
    level.native = level.namesKnown && settings.nativeView;
  }
}

// The drive's figures, asked once per area: the cluster size every size is rounded to.
// The free count is needed only at the area's end: a drive may count it while the walk runs.
void queryDrive(Level& level) {
  const int driveNumber = foldUpper(level.fullPath[0]) - 64;
  level.space.freeCountLater = true;
  if (level.dos.getDiskFree(driveNumber, level.space) == 0) {
    level.spaceKnown = true;
    level.record.clusterBytes = static_cast<std::int64_t>(level.space.sectorsPerCluster) *
                                static_cast<std::int64_t>(level.space.bytesPerSector);
  } else {
    // Without the drive's figures sizes are rounded to nothing larger than a byte.
    level.record.clusterBytes = 1;
  }
}

// Appends the last component of the level's directory part ("OLD" of "\UTIL\OLD\") to text,
// which holds length characters in a buffer of capacity bytes.
void appendOwnName(const Level& level, char* text, std::size_t length, std::size_t capacity) {
  const char* directoryPart = level.directoryPart;
  std::size_t end = level.directoryPartLength;
  if (end > 0 && directoryPart[end - 1] == '\\') --end;
  const std::size_t start = level.ownNameStart;
  if (length + (end - start) >= capacity) {
    refuseRun(level.dos, "Internal error", "internal error: a path outgrew its buffer");
  }
  std::memcpy(text + length, directoryPart + start, end - start);
  text[length + (end - start)] = '\0';
}

// The name & tree column: the full path for the area itself; below it the tree prefix with
// its last two characters drawn as the branch to this directory, and the directory's name.
void drawDisplayText(Level& level) {
  char* displayText = level.displayText;
  if (level.topLevel) {
    append(level.dos, displayText, level.fullPath, level.displayTextCapacity);
    return;
  }
  if (level.prefixLength < 2)
    refuseRun(level.dos, nullptr, "internal error: a tree prefix too short");
  if (level.prefixLength >= level.displayTextCapacity) {
    refuseRun(level.dos, "Internal error", "internal error: a path outgrew its buffer");
  }
  std::memcpy(displayText, level.treePrefix, level.prefixLength + 1);
  char& connector = displayText[level.prefixLength - 2];
  if (settings.reportMode == 'T') {
    connector = level.record.isLastChild ? treeCorner : treeTee;
  } else {
    connector = connector == ' ' ? treeDownRight : treeTee;
  }
  displayText[level.prefixLength - 1] = treeHorizontal;
  if (level.native) {
    // The stored name, cut at a character boundary where it would not fit.
    const std::string& name = level.nativeNames.name;
    std::size_t room = level.displayTextCapacity - 1 - level.prefixLength - std::strlen(" & subs");
    std::size_t length = name.size() < room ? name.size() : room;
    while (length > 0 && length < name.size() && (name[length] & 0xC0) == 0x80) --length;
    std::strncat(displayText, name.c_str(), length);
    return;
  }
  appendOwnName(level, displayText, level.prefixLength, level.displayTextCapacity);
}

// Puts the names of the directory's subdirectories into the name pool. When the area's own
// pattern is "*.*" the main search brings them along; otherwise a search of its own for
// "*.*" finds them.
void collectSubdirectoryNames(Level& level) {
  level.poolMark = namePool.poolCount;
  level.mask = settings.includeHidden ? 0x07 : 0x05;
  if (!settings.scanSubdirs) return;
  if (std::strcmp(level.parts.baseName, "*") == 0 &&
      std::strcmp(level.parts.extension, ".*") == 0) {
    level.mask |= attrDirectory;
    return;
  }
  append(level.dos, level.searchPath, level.directoryPath, searchPathSize);
  append(level.dos, level.searchPath, "*.*", searchPathSize);
  FoundEntry entry;
  int rc = level.dos.findFirst(level.searchPath, level.mask | attrDirectory, entry);
  checkFirstSearch(level, rc);
  if (level.contents == Contents::MountPoint) return;
  for (; rc == 0; rc = level.dos.findNext(entry)) {
    if ((entry.attributes & attrDirectory) && !isDotEntry(entry.name)) {
      appendToPool(level.dos, entry);
      if (matchesAreaPattern(level, entry.name)) ++level.walk.matched;
    }
  }
  checkLaterSearch(level, rc);
}

// Tells a sink that follows the tree that the directory's search is over.
void searchedDirectory(Level& level, std::int64_t entryBytes) {
  char ownName[directoryPartSize];
  ownName[0] = '\0';
  if (level.topLevel) {
    append(level.dos, ownName, level.directoryPath, directoryPartSize);
    const std::size_t length = std::strlen(ownName);
    if (length > 3 && ownName[length - 1] == '\\') ownName[length - 1] = '\0';
  } else {
    appendOwnName(level, ownName, 0, directoryPartSize);
  }
  DirectoryReading reading = DirectoryReading::Read;
  if (level.contents == Contents::MountPoint) {
    reading = DirectoryReading::OtherVolume;
  } else if (level.contents == Contents::Unread) {
    reading = DirectoryReading::NotRead;
  }
  SearchedDirectory searched{ownName, level.directoryPath, nullptr, nullptr, level.depth(),
                             reading, entryBytes};
  if (level.namesKnown) {
    searched.nativeName = level.nativeNames.name.c_str();
    searched.hostPath = level.nativeNames.hostPath.c_str();
  }
  level.sink.searchedDirectory(searched);
}

// The directory's entries take space, except in a root.
void countEntryBytes(Level& level, std::int64_t entryCount) {
  std::int64_t entryBytes = 0;
  if (level.contents == Contents::Read && std::strcmp(level.directoryPart, "\\") != 0) {
    entryBytes = roundToClusters(entryCount * 32, level.record.clusterBytes);
    level.record.allocatedBytes += entryBytes;
  }
  if (level.followsTree) searchedDirectory(level, entryBytes);
}

// The main search of "*.*" asked of the drive as one summary, when nothing needs the entries
// one by one (no sink takes each counted file) and the drive can: its totals and its
// subdirectories, made by the drive with the selection the per-entry search applies. False
// when the drive cannot, and nothing was done.
bool countBySummary(Level& level) {
  if (level.wantsFiles || std::strcmp(level.parts.baseName, "*") != 0 ||
      std::strcmp(level.parts.extension, ".*") != 0) {
    return false;
  }
  DirectorySummary& summary = level.walk.summary;
  FileSelection& selection = level.walk.selection;
  if (!level.walk.selectionMade || selection.mask != level.mask ||
      selection.clusterBytes != level.record.clusterBytes) {
    selection = selectionOfSettings(level.mask, level.record.clusterBytes);
    level.walk.selectionMade = true;
  }
  if (!level.dos.summariseDirectory(level.directoryPath, selection, summary)) return false;
  checkFirstSearch(level, summary.status);
  if (level.contents == Contents::MountPoint) {
    if (level.followsTree) searchedDirectory(level, 0);
    return true;
  }
  if (summary.status == 0) {
    for (const auto& name : summary.subdirectories)
      poolStore(level.dos, namePool.poolCount, name.data());
    level.walk.matched += summary.named;
    DirTotals& record = level.record;
    const SelectedSums& sums = summary.sums;
    record.fileCount = sums.fileCount;
    record.totalBytes = sums.totalBytes;
    record.allocatedBytes = sums.allocatedBytes;
    record.hiddenCount = sums.hiddenCount;
    record.executableCount = sums.executableCount;
    record.readOnlyCount = sums.readOnlyCount;
    record.systemCount = sums.systemCount;
    record.bigCount = sums.bigCount;
    record.archiveCount = sums.archiveCount;
    record.latestDate = sums.latestDate;
    checkLaterSearch(level, summary.brokeOff);
  }
  countEntryBytes(level, summary.status == 0 ? summary.entries : 0);
  return true;
}

// The main search: each selected file counted into the record, each subdirectory it brings
// along put into the pool.
void countFiles(Level& level) {
  // A mount point has no figures of its own: its entries are another volume's.
  if (level.contents == Contents::MountPoint) {
    if (level.followsTree) searchedDirectory(level, 0);
    return;
  }
  if (countBySummary(level)) return;
  std::int64_t entryCount = 0;
  FoundEntry entry;
  int rc = level.dos.findFirst(level.fullPath, level.mask, entry);
  checkFirstSearch(level, rc);
  if (level.contents == Contents::MountPoint) {
    if (level.followsTree) searchedDirectory(level, 0);
    return;
  }
  for (; rc == 0; rc = level.dos.findNext(entry)) {
    ++entryCount;
    if (entry.attributes & attrDirectory) {
      if (!isDotEntry(entry.name)) {
        appendToPool(level.dos, entry);
        ++level.walk.matched;
      }
    } else {
      ++level.walk.matched;
      if (!isExcluded(entry.name) && meetsCriteria(entry)) {
        countFile(level.record, entry);
        if (level.wantsFiles) {
          const std::int64_t taken =
              entry.size > 0 ? roundToClusters(entry.size, level.record.clusterBytes) : 0;
          level.sink.countedFile(entry, taken);
        }
      }
    }
  }
  checkLaterSearch(level, rc);
  countEntryBytes(level, entryCount);
}

// Before the subdirectories: the early line of a selected directory, and the tree prefix its
// subdirectories continue. A directory of mode S or N that shows no early line keeps nothing
// of its own files for its closing line.
void showEarlyLine(Level& level) {
  DirTotals& record = level.record;
  const std::size_t prefixLength = level.prefixLength;
  const bool levelHidesEarlyLine = (settings.reportMode == '1' && prefixLength == 2) ||
                                   (settings.reportMode == '2' && prefixLength == 4);
  if ((record.reportFlags & reportSelected) && !levelHidesEarlyLine) {
    level.sink.directoryLine(level.line(false));
    if (prefixLength >= 2) {
      char* treePrefix = level.treePrefix;
      char* displayText = level.displayText;
      if (settings.reportMode == 'T' && record.isLastChild) {
        treePrefix[prefixLength - 2] = ' ';
        treePrefix[prefixLength - 1] = ' ';
        displayText[prefixLength - 2] = ' ';
        displayText[prefixLength - 1] = ' ';
      } else {
        treePrefix[prefixLength - 2] = treeVertical;
        treePrefix[prefixLength - 1] = ' ';
        displayText[prefixLength - 2] = treeTee;
        displayText[prefixLength - 1] = treeHorizontal;
      }
    }
    record.reportFlags |= reportPrinted;
  } else if (settings.reportMode == 'S' || settings.reportMode == 'N') {
    clearTotals(record);
  }
}

Contents scanLevel(WalkContext& walk, LevelRooms& rooms, Level* parent, const char* area,
                   char* treePrefix, DirTotals& record);

// The tree prefix of the subdirectories into level.childPrefix: this level's prefix and two
// characters that carry the tree's line on when the directory's lines went out.
void drawChildPrefix(Level& level) {
  const std::size_t length = level.prefixLength;
  if (length + 3 > childPrefixSize) {
    refuseRun(level.dos, "Internal error", "internal error: a path outgrew its buffer");
  }
  char* childPrefix = level.childPrefix;
  std::memcpy(childPrefix, level.treePrefix, length);
  childPrefix[length] = level.record.reportFlags != 0 ? treeVertical : ' ';
  childPrefix[length + 1] = ' ';
  childPrefix[length + 2] = '\0';
}

// Sorts this level's range of the pool, walks each subdirectory with its own record and adds
// its totals in as the report mode demands, then cuts the pool back.
void walkSubdirectories(Level& level) {
  DosServices& dos = level.dos;
  DirTotals& record = level.record;
  sortNames(dos, level.poolMark);
  DirTotals child;
  child.clusterBytes = record.clusterBytes;
  for (std::uint32_t j = level.poolMark; j < namePool.poolCount; ++j) {
    const char* name = poolEntry(dos, static_cast<std::uint16_t>(j));
    // The child may have changed the last two characters of its prefix.
    drawChildPrefix(level);

    // A subdirectory that cannot be resolved leaves its record alone: it is then unselected.
    // One whose contents were not read adds none of its figures, so that no total counts
    // what it could not see.
    clearTotals(child);
    child.reportFlags = 0;
    child.hasSubdirs = 0;
    child.isLastChild = (j + 1 == namePool.poolCount) ? 1 : 0;
    const Contents contents =
        scanLevel(level.walk, level.rooms, &level, name, level.childPrefix, child);
    if (contents != Contents::Read) level.holdsUnread = true;
    if (child.reportFlags != 0 || settings.reportMode == '1' || settings.reportMode == '2') {
      if (contents == Contents::Read || contents == Contents::ReadWithUnreadBelow) {
        addSubdirTotals(record, child);
      } else {
        // The line still carries its subdirectories, but none of this one's figures.
        record.reportFlags |= reportAddedSubdirs;
      }
    }
  }
  poolTruncate(dos, level.poolMark);
}

// Tells a sink that follows the tree that the directory's subdirectories have been walked.
void subdirectoriesWalked(Level& level) {
  drawChildPrefix(level);
  level.sink.subdirectoriesWalked({level.directoryPath,
                                   level.namesKnown ? level.nativeNames.hostPath.c_str() : nullptr,
                                   level.depth(), level.childPrefix});
}

// After the subdirectories: the directory's closing line, or its place among the selected
// directories.
void closeDirectory(Level& level) {
  DirTotals& record = level.record;
  if (!level.showsReportLines()) {
    // Only a directory whose files were read, and all below it, is handed on for a command:
    // a command on a directory acts on its whole subtree.
    if ((record.reportFlags & reportSelected) && level.contents == Contents::Read &&
        !level.holdsUnread) {
      level.sink.selectedDirectory(level.line(false));
    }
  } else if (settings.reportMode == 'T') {
    if (!(record.reportFlags & reportPrinted)) level.sink.directoryLine(level.line(false));
    record.reportFlags |= reportPrinted;
  } else {
    const bool added = (record.reportFlags & reportAddedSubdirs) != 0;
    if ((added && levelAllowsClosingLine(level.prefixLength)) ||
        record.reportFlags == reportSelected) {
      record.hasSubdirs = 0;
      if (added) append(level.dos, level.displayText, " & subs", level.displayTextCapacity);
      level.sink.directoryLine(level.line(added));
      record.reportFlags |= reportPrinted;
    }
  }
}

// An area whose last part names something (no wildcard) and whose walk met nothing of that
// name, file or directory, is said so: most often a name typed wrong.
void checkSomethingMatched(Level& level, std::int64_t matchedBefore) {
  if (level.contents != Contents::Read || level.walk.matched != matchedBefore) return;
  if (std::strpbrk(level.parts.baseName, "*?") != nullptr ||
      std::strpbrk(level.parts.extension, "*?") != nullptr) {
    return;
  }
  std::string what = "nothing matches ";
  what += *level.areaSpec != '\0' ? level.areaSpec : level.fullPath;
  ++level.walk.leftOut;
  std::string line = "kestan: " + what;
  level.dos.writeDiagnostic(line.c_str());
}

void endArea(Level& level) {
  if (level.spaceKnown && level.space.freeCountPending) {
    level.space.freeCountLater = false;
    if (level.dos.getDiskFree(foldUpper(level.fullPath[0]) - 64, level.space) != 0) {
      level.spaceKnown = false;
    }
  }
  level.sink.areaEnd({level.displayText, level.fullPath, level.record,
                      level.spaceKnown ? &level.space : nullptr, coversWholeVolume(level.parts)});
}

// The search path of the subdirectory name of parent, as the walk would type it, into the
// parent's search path.
const char* childSearchPath(Level& parent, const char* name) {
  char* searchPath = parent.searchPath;
  DosServices& dos = parent.dos;
  searchPath[0] = '\0';
  append(dos, searchPath, parent.directoryPath, searchPathSize);
  append(dos, searchPath, name, searchPathSize);
  append(dos, searchPath, "\\", searchPathSize);
  append(dos, searchPath, parent.parts.baseName, searchPathSize);
  append(dos, searchPath, parent.parts.extension, searchPathSize);
  return searchPath;
}

// One directory of the walk, from its area text to its last line; says what became of its
// contents. Without a parent, area is the area as the user gave it; with one, the name of a
// subdirectory of parent.
Contents scanLevel(WalkContext& walk, LevelRooms& rooms, Level* parent, const char* area,
                   char* treePrefix, DirTotals& record) {
  Level level(walk, rooms, area, treePrefix, record);
  bool partsMade = false;
  if (parent != nullptr) {
    partsMade = appendChildPath(level, *parent, area);
    level.areaSpec = partsMade ? level.fullPath : childSearchPath(*parent, area);
  }
  if (!partsMade && !resolveArea(level)) return Contents::Unread;
  splitFullPath(level, partsMade);

  level.prefixLength = std::strlen(treePrefix);
  level.topLevel = level.prefixLength == 0;
  if (level.topLevel) queryDrive(level);
  drawDisplayText(level);
  const std::int64_t matchedBefore = walk.matched;

  collectSubdirectoryNames(level);
  countFiles(level);
  record.reportFlags = isSelectedByMode(record, level.prefixLength) ? reportSelected : 0;
  record.hasSubdirs = namePool.poolCount > level.poolMark ? 1 : 0;

  if (namePool.poolCount > level.poolMark) {
    if (level.showsReportLines()) showEarlyLine(level);
    walkSubdirectories(level);
  }
  if (level.followsTree) subdirectoriesWalked(level);
  closeDirectory(level);
  if (level.topLevel) {
    checkSomethingMatched(level, matchedBefore);
    endArea(level);
  }
  return level.contents == Contents::Read && level.holdsUnread ? Contents::ReadWithUnreadBelow
                                                               : level.contents;
}

}  // namespace

void scanArea(WalkContext& walk, const char* areaSpec, char* treePrefix, DirTotals& record) {
  // The settings may differ from one area to the next: the selection is made again.
  walk.selectionMade = false;
  LevelRooms rooms(walk.dos);
  scanLevel(walk, rooms, nullptr, areaSpec, treePrefix, record);
}

}  // namespace kestan
