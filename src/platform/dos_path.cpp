#include "platform/dos_path.h"

#include <cstring>
#include <string>
#include <vector>

namespace kestan {

namespace {

void copyPart(char* destination, const char* begin, const char* end) {
  std::size_t length = static_cast<std::size_t>(end - begin);
  if (length > 255) length = 255;
  std::memcpy(destination, begin, length);
  destination[length] = '\0';
}

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

// Applies the components of text (separated by "\" or "/") to components.
bool applyComponents(std::vector<std::string>& components, const char* text) {
  const char* p = text;
  while (*p != '\0') {
    while (isSeparator(*p)) ++p;
    const char* start = p;
    while (*p != '\0' && !isSeparator(*p)) ++p;
    std::string part(start, p);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (components.empty()) return false;
      components.pop_back();
      continue;
    }
    for (char& c : part) c = foldUpper(c);
    components.push_back(std::move(part));
  }
  return true;
}

}  // namespace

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
  const char* current = currentDirectoryOf(drive);
  if (current == nullptr) return nullptr;

  std::vector<std::string> components;
  if (!isSeparator(rest[0]) && !applyComponents(components, current)) return nullptr;
  if (!applyComponents(components, rest)) return nullptr;

  std::string result;
  result += drive;
  result += ":\\";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) result += '\\';
    result += components[i];
  }
  std::size_t restLength = std::strlen(rest);
  if (!components.empty() && restLength > 0 && isSeparator(rest[restLength - 1])) {
    result += '\\';
  }
  if (result.size() > size - 1) return nullptr;
  std::memcpy(out, result.c_str(), result.size() + 1);
  return out;
}

}  // namespace kestan
