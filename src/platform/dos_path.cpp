/*
 * Turns path text into full DOS paths, cuts paths into parts or components, and compares and
 * stores names. Resolution has two routes: a path already in its final form is recognised by
 * resolvedLength and copied as it stands, while any other is rebuilt component by component in a
 * PathBuilder. Both routes must give the same text for the same path, so a change to the rules of
 * one belongs in the other too. Nothing is kept between calls.
 */
#include "platform/dos_path.h"

#include <cstring>

namespace kestan {

namespace {

// The cut at 255 characters leaves room for the terminator in the 256-byte fields of PathParts;
// end is exclusive.
void copyPart(char* destination, const char* begin, const char* end) {
  std::size_t length = static_cast<std::size_t>(end - begin);
  if (length > 255) length = 255;
  std::memcpy(destination, begin, length);
  destination[length] = '\0';
}

// A path being built from the root: "X:\" then components separated by backslashes, in a
// fixed buffer. Longer than a DOS path can be, it is marked overlong and refused at the end.
struct PathBuilder {
  static constexpr std::size_t capacity = 2 * pathBufferSize;
  char text[capacity];
  std::size_t length = 0;
  std::size_t rootLength = 0;
  bool overlong = false;

  // Applies the components of source (separated by "\" or "/"). False for ".." above the
  // root.
  static bool separates(char c) { return c == '\\' || c == '/'; }

  bool apply(const char* source) {
    const char* p = source;
    while (*p != '\0') {
      while (separates(*p)) ++p;
      const char* start = p;
      while (*p != '\0' && !separates(*p)) ++p;
      const std::size_t size = static_cast<std::size_t>(p - start);
      if (size == 0 || (size == 1 && start[0] == '.')) continue;
      // Going up from "C:\UTIL\OLD" (length 11) runs back to 8, just after the backslash, then
      // drops that too, leaving "C:\UTIL" at 7. From there the next ".." stops at 3, because the
      // root keeps its backslash.
      if (size == 2 && start[0] == '.' && start[1] == '.') {
        if (length == rootLength) return false;
        while (length > rootLength && text[length - 1] != '\\') --length;
        if (length > rootLength) --length;  // the separator before the dropped component
        continue;
      }
      const std::size_t needed = (length > rootLength ? 1 : 0) + size;
      // Once set, overlong stays set: a later ".." could otherwise shorten the path until it
      // seemed to fit, with a component missing.
      if (overlong || length + needed >= capacity) {
        overlong = true;
        continue;
      }
      if (length > rootLength) text[length++] = '\\';
      for (std::size_t i = 0; i < size; ++i) text[length++] = foldUpper(start[i]);
    }
    return true;
  }
};

// The length of text when it is already in the form resolution gives (drive letter, colon and
// root backslash, no slash, no lower-case letter, no empty, "." or ".." component): it is then
// its own full path, as the walker's paths and the search paths built from them are. 0 when
// it is not.
std::size_t resolvedLength(const char* text) {
  // The tests run left to right and stop at the first mismatch, so a text shorter than three
  // characters is not read past its terminator.
  if (text[0] < 'A' || text[0] > 'Z' || text[1] != ':' || text[2] != '\\') return 0;
  const char* componentStart = text + 3;
  const char* p = componentStart;
  for (;; ++p) {
    const char c = *p;
    if (c == '\\' || c == '\0') {
      const std::size_t size = static_cast<std::size_t>(p - componentStart);
      // Only the last component may be empty: "C:\UTIL\" gives 8 and "C:\" gives 3, trailing
      // backslash included.
      if (size == 0 && c != '\0') return 0;  // an empty component
      if (size == 1 && componentStart[0] == '.') return 0;
      if (size == 2 && componentStart[0] == '.' && componentStart[1] == '.') return 0;
      if (c == '\0') break;
      componentStart = p + 1;
    } else if (c == '/' || (c >= 'a' && c <= 'z')) {
      return 0;
    }
  }
  return static_cast<std::size_t>(p - text);
}

}  // namespace

// Only text is folded, so an upper-case letter in lowerText never matches. Both must end together:
// "UTF" does not equal "utf-8".
bool equalsIgnoringCase(const char* text, const char* lowerText) {
  for (; *text != '\0' && *lowerText != '\0'; ++text, ++lowerText) {
    const char c = (*text >= 'A' && *text <= 'Z') ? static_cast<char>(*text + 32) : *text;
    if (c != *lowerText) return false;
  }
  return *text == '\0' && *lowerText == '\0';
}

bool isDotName(std::string_view name) {
  return name == "." || name == "..";
}

// "\UTIL\old.txt\" gives "\UTIL\" and "OLD.TXT"; a path without separators gives an empty
// directory. On false both outputs are left untouched.
bool splitLastComponent(const char* path, std::string& directory, std::string& name) {
  std::string_view text = path;
  while (!text.empty() && isSeparator(text.back())) text.remove_suffix(1);
  if (text.empty()) return false;
  std::size_t cut = text.size();
  while (cut > 0 && !isSeparator(text[cut - 1])) --cut;
  directory.assign(text.substr(0, cut));
  name.clear();
  for (std::size_t i = cut; i < text.size(); ++i) name += foldUpper(text[i]);
  return true;
}

PathParts splitPath(const char* path) {
  PathParts parts;
  const char* rest = path;
  if (path[0] != '\0' && path[1] == ':') {
    parts.drive[0] = path[0];
    parts.drive[1] = ':';
    parts.drive[2] = '\0';
    rest = path + 2;
  }
  const char* end = rest + std::strlen(rest);
  const char* lastSeparator = nullptr;
  for (const char* p = rest; p < end; ++p) {
    if (isSeparator(*p)) lastSeparator = p;
  }
  const char* nameStart = rest;
  if (lastSeparator != nullptr) {
    copyPart(parts.directory, rest, lastSeparator + 1);
    nameStart = lastSeparator + 1;
  }
  // The dot is sought only after the last separator, so "\UTIL.OLD\README" has no extension;
  // "A.B.TXT" splits into "A.B" and ".TXT".
  const char* lastDot = nullptr;
  for (const char* p = nameStart; p < end; ++p) {
    if (*p == '.') lastDot = p;
  }
  if (lastDot != nullptr) {
    copyPart(parts.baseName, nameStart, lastDot);
    copyPart(parts.extension, lastDot, end);
  } else {
    copyPart(parts.baseName, nameStart, end);
  }
  return parts;
}

char* resolveFullPath(char* out, const char* fileSpec, std::size_t size, char currentDrive,
                      const CurrentDirectoryOf& currentDirectoryOf) {
  if (size == 0) return nullptr;
  char drive = foldUpper(currentDrive);
  const char* rest = fileSpec;
  if (fileSpec[0] != '\0' && fileSpec[1] == ':') {
    drive = foldUpper(fileSpec[0]);
    rest = fileSpec + 2;
  }
  if (drive < 'A' || drive > 'Z') return nullptr;
  // Asked even when the path is absolute, since a null answer is what tells that the drive is
  // unmapped.
  const char* current = currentDirectoryOf(drive);
  if (current == nullptr) return nullptr;

  if (const std::size_t length = resolvedLength(fileSpec); length != 0) {
    if (length > size - 1) return nullptr;
    std::memcpy(out, fileSpec, length + 1);
    return out;
  }

  PathBuilder path;
  path.text[0] = drive;
  path.text[1] = ':';
  path.text[2] = '\\';
  path.length = path.rootLength = 3;
  // The current directory goes in first so that ".." can climb out of it: with "\UTIL\OLD" current
  // on C, "..\NEW.TXT" gives "C:\UTIL\NEW.TXT".
  if (!isSeparator(rest[0]) && !path.apply(current)) return nullptr;
  if (!path.apply(rest)) return nullptr;
  const std::size_t restLength = std::strlen(rest);
  // A bare root already ends in its backslash and must not get a second one.
  if (path.length > path.rootLength && restLength > 0 && isSeparator(rest[restLength - 1])) {
    if (path.length + 1 >= PathBuilder::capacity)
      path.overlong = true;
    else
      path.text[path.length++] = '\\';
  }
  // size is at least 1 here, so size - 1 cannot wrap, and it keeps one byte for the terminator.
  if (path.overlong || path.length > size - 1) return nullptr;
  std::memcpy(out, path.text, path.length);
  out[path.length] = '\0';
  return out;
}

std::vector<std::string> splitDosPath(const char* path) {
  std::vector<std::string> components;
  std::string part;
  for (const char* p = path;; ++p) {
    // The terminator counts as a separator, so the last component is stored before the loop ends.
    if (*p == '\0' || isSeparator(*p)) {
      if (!part.empty()) components.push_back(std::move(part));
      // A moved-from string has no specified content, so it is emptied before the next component.
      part.clear();
      if (*p == '\0') break;
    } else {
      part += *p;
    }
  }
  return components;
}

bool equalsFolded(const std::string& name, const std::string& upperText) {
  if (name.size() != upperText.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (foldUpper(name[i]) != upperText[i]) return false;
  }
  return true;
}

// Letters are stored unfolded, and the cut ignores the 8.3 form: "LONGNAME.HTML" becomes
// "LONGNAME.HTM".
void setEntryName(FoundEntry& entry, const std::string& name) {
  const std::size_t length = name.size() < nameSlotSize - 1 ? name.size() : nameSlotSize - 1;
  std::memcpy(entry.name, name.data(), length);
  entry.name[length] = '\0';
}

}  // namespace kestan
