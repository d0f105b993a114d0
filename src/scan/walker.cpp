#include "scan/walker.h"

#include <cstring>
#include <string>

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

// One directory level of the walk: what scanArea works with from its first step to its last.
struct Level {
  Level(WalkContext& walk, const char* areaSpec, char* treePrefix, DirTotals& record)
      : walk(walk),
        dos(walk.dos),
        sink(walk.sink),
        areaSpec(areaSpec),
        treePrefix(treePrefix),
        record(record) {}

  WalkContext& walk;
  DosServices& dos;
  WalkSink& sink;
  const char* areaSpec;
  char* treePrefix;
  DirTotals& record;

  // The working buffers, obtained on entry and released on return.
  char* fullPath = nullptr;       // the resolved and completed search path
  char* directoryPart = nullptr;  // its directory, "\UTIL\OLD\"
  char* directoryPath = nullptr;  // drive and directory, "C:\UTIL\OLD\"
  char* displayText = nullptr;    // the name & tree column
  char* searchPath = nullptr;     // the search of the moment
  char* childPrefix = nullptr;    // the tree prefix of the subdirectories

  PathParts parts;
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

char* obtainBuffer(DosServices& dos, std::size_t size) {
  char* buffer = static_cast<char*>(dos.allocateBlock(size));
  if (buffer == nullptr) refuseRun(dos, nullptr, "out of memory for a working buffer");
  buffer[0] = '\0';
  return buffer;
}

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
// the buffer released and the area handed on as unresolved, when that cannot be done.
bool resolveArea(Level& level) {
  DosServices& dos = level.dos;
  level.fullPath = obtainBuffer(dos, fullPathSize);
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
    dos.releaseBlock(fullPath);
  }
  return resolved;
}

void obtainWorkingBuffers(Level& level) {
  level.directoryPart = obtainBuffer(level.dos, directoryPartSize);
  level.directoryPath = obtainBuffer(level.dos, directoryPathSize);
  if (settings.nativeView) level.displayTextCapacity = nativeDisplayTextSize;
  level.displayText = obtainBuffer(level.dos, level.displayTextCapacity);
  level.searchPath = obtainBuffer(level.dos, searchPathSize);
  level.childPrefix = obtainBuffer(level.dos, childPrefixSize);
}

void releaseWorkingBuffers(Level& level) {
  level.dos.releaseBlock(level.childPrefix);
  level.dos.releaseBlock(level.searchPath);
  level.dos.releaseBlock(level.displayText);
  level.dos.releaseBlock(level.directoryPath);
  level.dos.releaseBlock(level.directoryPart);
  level.dos.releaseBlock(level.fullPath);
}

// Clears the record and cuts the full path into its parts.
void splitFullPath(Level& level) {
  clearTotals(level.record);
  level.parts = splitPath(level.fullPath);
  append(level.dos, level.directoryPart, level.parts.directory, directoryPartSize);
  append(level.dos, level.directoryPath, level.parts.drive, directoryPathSize);
  append(level.dos, level.directoryPath, level.directoryPart, directoryPathSize);
  const WalkSink::Entries entries = level.sink.entries();
  level.followsTree = entries != WalkSink::Entries::None;
  level.wantsFiles = entries == WalkSink::Entries::DirectoriesAndFiles;
  if (settings.nativeView || settings.jsonRecords || level.followsTree) {
    level.namesKnown = level.dos.nativeNamesOf(level.directoryPath, level.nativeNames);
    level.native = level.namesKnown && settings.nativeView;
  }
}

// The drive's figures, asked once per area: the cluster size every size is rounded to.
void queryDrive(Level& level) {
  const int driveNumber = foldUpper(level.fullPath[0]) - 64;
  if (level.dos.getDiskFree(driveNumber, level.space) == 0) {
    level.spaceKnown = true;
    level.record.clusterBytes = static_cast<std::int64_t>(level.space.sectorsPerCluster) *
                                static_cast<std::int64_t>(level.space.bytesPerSector);
  } else {
    // Without the drive's figures sizes are rounded to nothing larger than a byte.
    level.record.clusterBytes = 1;
  }
}

// The last component of a directory part such as "\UTIL\OLD\".
void appendOwnName(DosServices& dos, char* displayText, const char* directoryPart,
                   std::size_t capacity) {
  std::size_t end = std::strlen(directoryPart);
  if (end > 0 && directoryPart[end - 1] == '\\') --end;
  std::size_t start = end;
  while (start > 0 && !isSeparator(directoryPart[start - 1])) --start;
  char name[directoryPartSize];
  std::memcpy(name, directoryPart + start, end - start);
  name[end - start] = '\0';
  append(dos, displayText, name, capacity);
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
  append(level.dos, displayText, level.treePrefix, level.displayTextCapacity);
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
  appendOwnName(level.dos, displayText, level.directoryPart, level.displayTextCapacity);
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
    appendOwnName(level.dos, ownName, level.directoryPart, directoryPartSize);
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
  const FileSelection selection = selectionOfSettings(level.mask, level.record.clusterBytes);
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

Contents scanLevel(WalkContext& walk, const char* areaSpec, char* treePrefix, DirTotals& record);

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
    char* searchPath = level.searchPath;
    searchPath[0] = '\0';
    append(dos, searchPath, level.directoryPath, searchPathSize);
    append(dos, searchPath, name, searchPathSize);
    append(dos, searchPath, "\\", searchPathSize);
    append(dos, searchPath, level.parts.baseName, searchPathSize);
    append(dos, searchPath, level.parts.extension, searchPathSize);

    level.childPrefix[0] = '\0';
    append(dos, level.childPrefix, level.treePrefix, childPrefixSize);
    const char branch[3] = {record.reportFlags != 0 ? treeVertical : ' ', ' ', '\0'};
    append(dos, level.childPrefix, branch, childPrefixSize);

    // A subdirectory that cannot be resolved leaves its record alone: it is then unselected.
    // One whose contents were not read adds none of its figures, so that no total counts
    // what it could not see.
    clearTotals(child);
    child.reportFlags = 0;
    child.hasSubdirs = 0;
    child.isLastChild = (j + 1 == namePool.poolCount) ? 1 : 0;
    const Contents contents = scanLevel(level.walk, searchPath, level.childPrefix, child);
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
  level.childPrefix[0] = '\0';
  append(level.dos, level.childPrefix, level.treePrefix, childPrefixSize);
  const char branch[3] = {level.record.reportFlags != 0 ? treeVertical : ' ', ' ', '\0'};
  append(level.dos, level.childPrefix, branch, childPrefixSize);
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
  level.sink.areaEnd({level.displayText, level.fullPath, level.record,
                      level.spaceKnown ? &level.space : nullptr, coversWholeVolume(level.parts)});
}

// One directory of the walk, from its area text to its last line; says what became of its
// contents.
Contents scanLevel(WalkContext& walk, const char* areaSpec, char* treePrefix, DirTotals& record) {
  Level level(walk, areaSpec, treePrefix, record);
  if (!resolveArea(level)) return Contents::Unread;
  obtainWorkingBuffers(level);
  splitFullPath(level);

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
  const Contents contents = level.contents == Contents::Read && level.holdsUnread
                                ? Contents::ReadWithUnreadBelow
                                : level.contents;
  releaseWorkingBuffers(level);
  return contents;
}

}  // namespace

void scanArea(WalkContext& walk, const char* areaSpec, char* treePrefix, DirTotals& record) {
  scanLevel(walk, areaSpec, treePrefix, record);
}

}  // namespace kestan
