/*
 * Turns the KESTANDRIVES text into drive mappings, checking paths against the host's file system
 * as it goes. parseDriveMappings cuts the text at each ";" and stops at the first bad entry;
 * parseEntry fills one mapping, trying the path as it stands before it splits off a partition
 * suffix. After a failure the mappings accepted so far are still in the list, so a caller must go
 * by the return value.
 */
#include "platform/common/drive_mappings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>

namespace kestan {

namespace {

bool statPath(const std::string& path, struct stat& status) {
  return !path.empty() && ::stat(path.c_str(), &status) == 0;
}

bool parseEntry(const std::string& entry, const std::string& baseDirectory, DriveMapping& mapping,
                std::string& errorLine) {
  std::size_t equals = entry.find('=');
  if (equals == std::string::npos) {
    errorLine = "KESTANDRIVES entry \"" + entry + "\" has no \"=\" (expected LETTER=PATH)";
    return false;
  }
  std::string letter = entry.substr(0, equals);
  // Only a one-character name can pass: "CD" or an empty name becomes the null character, which
  // the range check below refuses.
  char upper = letter.size() == 1 ? letter[0] : '\0';
  if (upper >= 'a' && upper <= 'z') upper = static_cast<char>(upper - 32);
  if (upper < 'A' || upper > 'Z') {
    errorLine = "KESTANDRIVES entry \"" + entry + "\" does not start with a drive letter A to Z";
    return false;
  }
  mapping.letter = upper;
  std::string given = entry.substr(equals + 1);
  mapping.path = given;
  if (!given.empty() && given[0] != '/' && !baseDirectory.empty()) {
    mapping.path = baseDirectory + '/' + given;
  }
  mapping.partition = 0;

  struct stat status {};
  // The whole path is tried first, so an existing file whose own name is disk@2 is taken as that
  // file, with partition 0.
  if (statPath(mapping.path, status)) {
    if (S_ISDIR(status.st_mode)) {
      mapping.kind = DriveMapping::Kind::Directory;
    } else if (S_ISREG(status.st_mode)) {
      mapping.kind = DriveMapping::Kind::Image;
    } else {
      mapping.kind = DriveMapping::Kind::Unusable;
    }
    return true;
  }
  // "@N" with N of 1 to 256, written without leading zeros.
  const std::size_t at = mapping.path.rfind('@');
  const std::string digits = at == std::string::npos ? "" : mapping.path.substr(at + 1);
  // The digit checks come before std::stoi, which would throw on text that is not a number or is
  // too large. "@256" passes; "@257" and "@01" do not.
  if (at != std::string::npos && at > 0 && !digits.empty() && digits.size() <= 3 &&
      digits[0] != '0' && digits.find_first_not_of("0123456789") == std::string::npos &&
      std::stoi(digits) <= 256) {
    std::string image = mapping.path.substr(0, at);
    if (statPath(image, status) && S_ISREG(status.st_mode)) {
      mapping.kind = DriveMapping::Kind::Image;
      mapping.partition = std::stoi(digits);
      mapping.path = image;
      return true;
    }
  }
  if (at != std::string::npos && at > 0 && digits == "boot") {
    std::string image = mapping.path.substr(0, at);
    if (statPath(image, status) && S_ISREG(status.st_mode)) {
      mapping.kind = DriveMapping::Kind::Image;
      mapping.partition = bootImagePartition;
      mapping.path = image;
      return true;
    }
  }
  // Say why the path cannot be had: a file named as a directory reads differently from a path
  // that is not there at all.
  std::string why = "does not exist";
  // The suffix attempts may have left errno describing another path, so the full path is queried
  // again for its own cause. Any other error keeps the general wording.
  if (!mapping.path.empty() && ::stat(mapping.path.c_str(), &status) != 0) {
    if (errno == ENOTDIR) {
      why = "is not a directory or a file (a file is named as a directory)";
    } else if (errno == EACCES) {
      why = "cannot be reached: permission denied";
    } else if (errno == ELOOP) {
      why = "cannot be reached: too many links";
    }
  }
  errorLine = "KESTANDRIVES entry \"" + entry +
              "\": " + (given.empty() ? std::string("no path given") : given + " " + why);
  return false;
}

}  // namespace

bool parseDriveMappings(const std::string& text, const std::string& baseDirectory,
                        std::vector<DriveMapping>& mappings, std::string& errorLine) {
  mappings.clear();
  std::size_t start = 0;
  // start may equal the length: "C=/a;" gives "C=/a", then an empty entry at 5 that is skipped,
  // and start becomes 6, which ends the loop. An empty text therefore succeeds with no mappings.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    if (!entry.empty()) {
      DriveMapping mapping;
      if (!parseEntry(entry, baseDirectory, mapping, errorLine)) {
        // The line repeats what the user gave; control bytes in it would break the one line
        // or reach the terminal as commands, so they are shown as "?".
        for (char& c : errorLine) {
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        }
        return false;
      }
      mappings.push_back(std::move(mapping));
    }
    start = end + 1;
  }
  return true;
}

}  // namespace kestan
