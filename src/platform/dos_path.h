// Path logic shared by every backend: the DOS way of turning a name into a full path.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_services.h"

namespace kestan {

// Upper-case folding as DOS does it: only the letters a to z change.
constexpr char foldUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Whether c separates the components of a path: DOS takes "/" as well as "\\".
constexpr bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Whether name is one of the dot entries, "." (the directory itself) and ".." (its parent).
bool isDotName(std::string_view name);

// The current directory of a drive, as a path from its root with a leading backslash ("\" for
// the root, "\UTIL\OLD" below it), or nullptr when the letter names no drive.
using CurrentDirectoryOf = std::function<const char*(char driveLetter)>;

// Resolves fileSpec as DOS does (see DosServices::makeFullPath): the drive named by fileSpec or the
// current drive; for a relative path, that drive's current directory; "/" accepted as a
// separator; "." and ".." components resolved; letters folded to upper case. A fileSpec that
// ends with a separator keeps one trailing backslash, so that a caller can complete it with a
// pattern. Returns out, or nullptr for an unmapped drive, a drive that is not a letter, ".."
// above the root, or a result longer than size - 1 characters.
char* resolveFullPath(char* out, const char* fileSpec, std::size_t size, char currentDrive,
                      const CurrentDirectoryOf& currentDirectoryOf);

// The components of a path from a drive's root ("\\UTIL\\OLD\\" gives UTIL and OLD); "\\" and "/"
// both separate, empty components are dropped.
std::vector<std::string> splitDosPath(const char* path);

// Cuts a path from a drive's root, as a status query gets it ("\\UTIL\\OLD.TXT"), into its
// directory (up to and with its last separator, "\\UTIL\\") and its last component folded to
// upper case ("OLD.TXT"); separators at its end are left out. False for the root (a path of
// separators only, or an empty one).
bool splitLastComponent(const char* path, std::string& directory, std::string& name);

// Whether text equals lowerText (lower case) when its letters A to Z are taken as a to z: the
// comparison of setting values such as "UTF-8" with "utf-8".
bool equalsIgnoringCase(const char* text, const char* lowerText);

// Whether name, folded to upper case, equals upperText.
bool equalsFolded(const std::string& name, const std::string& upperText);

// Puts name (cut to 12 characters) into the entry's name slot.
void setEntryName(FoundEntry& entry, const std::string& name);

}  // namespace kestan
