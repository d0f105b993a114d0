#include "scan/walker.h"

#include <cstring>

#include "command/expand_command.h"
#include "model/settings.h"
#include "platform/dos_path.h"
#include "report/report_line.h"
#include "report/volume_summary.h"
#include "scan/file_selection.h"
#include "scan/name_pool.h"

namespace kestan {

namespace {

constexpr char verticalLine = static_cast<char>(0xB3);
constexpr char cornerUpRight = static_cast<char>(0xC0);
constexpr char teeRight = static_cast<char>(0xC3);
constexpr char horizontalLine = static_cast<char>(0xC4);
constexpr char cornerDownRight = static_cast<char>(0xDA);

// Buffer sizes, terminator included. The full path leaves room for the completion by
// "\*.*"; a completed path longer than a DOS path is refused. The display text holds the
// deepest prefix a valid path allows, a name and " & subs". The search path holds every
// child's search path whole, so that an overlong one reaches makeFullPath and is refused
// there with its own text.
constexpr std::size_t fullPathSize = pathBufferSize + 4;
constexpr std::size_t directoryPartSize = 256;
constexpr std::size_t directoryPathSize = 259;
constexpr std::size_t displayTextSize = 300;
constexpr std::size_t searchPathSize = directoryPathSize + nameSlotSize + 1 + 2 * 256;
constexpr std::size_t childPrefixSize = 260;

// The command buffer holds the longest expansion the template can give for this path, so
// that no command line is ever cut: a cut line could name another directory (a parent's
// path is a prefix of its children's) and a command would act on it. A code of three
// template bytes gives at most the whole path; every other byte at most two characters.
std::int16_t commandBufferSize(const char* templateText, const char* path) {
  const std::size_t templateLength = std::strlen(templateText);
  const std::size_t size = (templateLength / 3 + 1) * std::strlen(path) + 2 * templateLength + 1;
  return static_cast<std::int16_t>(size);
}

char* obtainBuffer(DosServices& dos, std::size_t size) {
  char* buffer = static_cast<char*>(dos.allocateBlock(size));
  if (buffer == nullptr) dos.exitProgram(99);
  buffer[0] = '\0';
  return buffer;
}

// Appends text to a buffer the walker sized for it; a text that cannot fit means the sizes
// above are wrong, which is an internal error rather than a reason to write past the end.
void append(DosServices& dos, char* destination, const char* source, std::size_t capacity) {
  if (!appendText(destination, source, capacity)) {
    dos.writeLine("Internal error");
    dos.exitProgram(99);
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

// The last component of a directory part such as "\UTIL\OLD\".
void appendOwnName(DosServices& dos, char* displayText, const char* directoryPart) {
  std::size_t end = std::strlen(directoryPart);
  if (end > 0 && directoryPart[end - 1] == '\\') --end;
  std::size_t start = end;
  while (start > 0 && directoryPart[start - 1] != '\\' && directoryPart[start - 1] != '/') {
    --start;
  }
  char name[directoryPartSize];
  std::memcpy(name, directoryPart + start, end - start);
  name[end - start] = '\0';
  append(dos, displayText, name, displayTextSize);
}

void writeInvalidSpecification(DosServices& dos, const char* areaSpec) {
  dos.writeLine(areaSpec);
  dos.writeLine("Invalid file specification");
}

}  // namespace

void scanArea(DosServices& dos, const char* areaSpec, char* treePrefix, DirTotals& record) {
  // 1. Resolve the area.
  char* fullPath = obtainBuffer(dos, fullPathSize);
  if (dos.makeFullPath(fullPath, areaSpec, pathBufferSize) == nullptr) {
    writeInvalidSpecification(dos, areaSpec);
    dos.releaseBlock(fullPath);
    return;
  }

  // 2. Complete it with a pattern.
  std::size_t length = std::strlen(fullPath);
  if (length > 0 && fullPath[length - 1] == '\\') {
    append(dos, fullPath, "*.*", fullPathSize);
  } else if (std::strpbrk(fullPath, "*?") == nullptr &&
             dos.fileStatus(fullPath) == PathKind::Directory) {
    append(dos, fullPath, "\\*.*", fullPathSize);
  }
  if (std::strlen(fullPath) > maxPathLength) {
    writeInvalidSpecification(dos, areaSpec);
    dos.releaseBlock(fullPath);
    return;
  }

  // 3. The other working buffers.
  char* directoryPart = obtainBuffer(dos, directoryPartSize);
  char* directoryPath = obtainBuffer(dos, directoryPathSize);
  char* displayText = obtainBuffer(dos, displayTextSize);
  char* searchPath = obtainBuffer(dos, searchPathSize);
  char* childPrefix = obtainBuffer(dos, childPrefixSize);

  // 4. Clear the record and split the path.
  clearTotals(record);
  const PathParts parts = splitPath(fullPath);
  append(dos, directoryPart, parts.directory, directoryPartSize);
  append(dos, directoryPath, parts.drive, directoryPathSize);
  append(dos, directoryPath, directoryPart, directoryPathSize);

  // 5. The display text; at the top level also the drive's figures.
  const std::size_t prefixLength = std::strlen(treePrefix);
  const bool topLevel = prefixLength == 0;
  DiskSpace space;
  bool spaceKnown = false;
  if (topLevel) {
    int driveNumber = foldUpper(fullPath[0]) - 64;
    if (dos.getDiskFree(driveNumber, space) == 0) {
      spaceKnown = true;
      record.clusterBytes = static_cast<std::int64_t>(space.sectorsPerCluster) *
                            static_cast<std::int64_t>(space.bytesPerSector);
    } else {
      // Without the drive's figures sizes are rounded to nothing larger than a byte.
      record.clusterBytes = 1;
    }
    append(dos, displayText, fullPath, displayTextSize);
  } else {
    if (prefixLength < 2) dos.exitProgram(99);
    append(dos, displayText, treePrefix, displayTextSize);
    char& connector = displayText[prefixLength - 2];
    if (settings.reportMode == 'T') {
      connector = record.isLastChild ? cornerUpRight : teeRight;
    } else {
      connector = connector == ' ' ? cornerDownRight : teeRight;
    }
    displayText[prefixLength - 1] = horizontalLine;
    appendOwnName(dos, displayText, directoryPart);
  }

  // 6. The pool mark and the search mask.
  const std::uint16_t poolMark = namePool.poolCount;
  std::uint8_t mask = settings.includeHidden ? 0x07 : 0x05;

  // 7. Subdirectory names.
  if (settings.scanSubdirs) {
    if (std::strcmp(parts.baseName, "*") == 0 && std::strcmp(parts.extension, ".*") == 0) {
      mask |= attrDirectory;
    } else {
      append(dos, searchPath, directoryPath, searchPathSize);
      append(dos, searchPath, "*.*", searchPathSize);
      FoundEntry entry;
      for (int rc = dos.findFirst(searchPath, mask | attrDirectory, entry); rc == 0;
           rc = dos.findNext(entry)) {
        if ((entry.attributes & attrDirectory) && !isDotEntry(entry.name)) {
          appendToPool(dos, entry);
        }
      }
    }
  }

  // 8. The main search.
  std::int64_t entryCount = 0;
  {
    FoundEntry entry;
    for (int rc = dos.findFirst(fullPath, mask, entry); rc == 0; rc = dos.findNext(entry)) {
      ++entryCount;
      if (entry.attributes & attrDirectory) {
        if (!isDotEntry(entry.name)) appendToPool(dos, entry);
      } else if (!isExcluded(entry.name) && meetsCriteria(entry)) {
        countFile(record, entry);
      }
    }
  }

  // 9. The directory's own entries take space, except in a root.
  if (std::strcmp(directoryPart, "\\") != 0) {
    record.allocatedBytes += roundToClusters(entryCount * 32, record.clusterBytes);
  }

  // 10. Decide.
  record.reportFlags = isSelectedByMode(record, prefixLength) ? reportSelected : 0;
  record.hasSubdirs = namePool.poolCount > poolMark ? 1 : 0;

  // 11. The subdirectories.
  if (namePool.poolCount > poolMark) {
    if (!settings.commandMode) {
      const bool levelHidesEarlyLine = (settings.reportMode == '1' && prefixLength == 2) ||
                                       (settings.reportMode == '2' && prefixLength == 4);
      if ((record.reportFlags & reportSelected) && !levelHidesEarlyLine) {
        printReportLine(dos, displayText, record);
        if (prefixLength >= 2) {
          if (settings.reportMode == 'T' && record.isLastChild) {
            treePrefix[prefixLength - 2] = ' ';
            treePrefix[prefixLength - 1] = ' ';
            displayText[prefixLength - 2] = ' ';
            displayText[prefixLength - 1] = ' ';
          } else {
            treePrefix[prefixLength - 2] = verticalLine;
            treePrefix[prefixLength - 1] = ' ';
            displayText[prefixLength - 2] = teeRight;
            displayText[prefixLength - 1] = horizontalLine;
          }
        }
        record.reportFlags |= reportPrinted;
      } else if (settings.reportMode == 'S' || settings.reportMode == 'N') {
        clearTotals(record);
      }
    }

    sortNames(dos, poolMark);
    DirTotals child;
    child.clusterBytes = record.clusterBytes;
    for (std::uint32_t j = poolMark; j < namePool.poolCount; ++j) {
      const char* name = poolEntry(dos, static_cast<std::uint16_t>(j));
      searchPath[0] = '\0';
      append(dos, searchPath, directoryPath, searchPathSize);
      append(dos, searchPath, name, searchPathSize);
      append(dos, searchPath, "\\", searchPathSize);
      append(dos, searchPath, parts.baseName, searchPathSize);
      append(dos, searchPath, parts.extension, searchPathSize);

      childPrefix[0] = '\0';
      append(dos, childPrefix, treePrefix, childPrefixSize);
      const char branch[3] = {record.reportFlags != 0 ? verticalLine : ' ', ' ', '\0'};
      append(dos, childPrefix, branch, childPrefixSize);

      // A subdirectory that cannot be resolved leaves its record alone: it then counts as
      // empty and unselected.
      clearTotals(child);
      child.reportFlags = 0;
      child.hasSubdirs = 0;
      child.isLastChild = (j + 1 == namePool.poolCount) ? 1 : 0;
      scanArea(dos, searchPath, childPrefix, child);
      if (child.reportFlags != 0 || settings.reportMode == '1' || settings.reportMode == '2') {
        addSubdirTotals(record, child);
      }
    }
    poolTruncate(dos, poolMark);
  }

  // 12. Close the directory.
  if (settings.commandMode) {
    if (record.reportFlags & reportSelected) {
      const std::int16_t size = commandBufferSize(settings.commandTemplate, fullPath);
      char* command = obtainBuffer(dos, static_cast<std::size_t>(size));
      expandCommand(size, command, settings.commandTemplate, fullPath);
      dos.writeLine(command);
      dos.releaseBlock(command);
    }
  } else if (settings.reportMode == 'T') {
    if (!(record.reportFlags & reportPrinted)) printReportLine(dos, displayText, record);
    record.reportFlags |= reportPrinted;
  } else {
    const bool added = (record.reportFlags & reportAddedSubdirs) != 0;
    if ((added && levelAllowsClosingLine(prefixLength)) || record.reportFlags == reportSelected) {
      record.hasSubdirs = 0;
      if (added) append(dos, displayText, " & subs", displayTextSize);
      printReportLine(dos, displayText, record);
      record.reportFlags |= reportPrinted;
    }
  }

  // 13. The volume summary.
  if (topLevel && !settings.commandMode) {
    printVolumeSummary(dos, record, displayText, fullPath, parts, spaceKnown ? &space : nullptr);
  }

  // 14. Release the working buffers.
  dos.releaseBlock(childPrefix);
  dos.releaseBlock(searchPath);
  dos.releaseBlock(displayText);
  dos.releaseBlock(directoryPath);
  dos.releaseBlock(directoryPart);
  dos.releaseBlock(fullPath);
}

}  // namespace kestan
