/*
 * Builds a small fixed tree whose directories with files each hold a different number of them, so
 * a count in a test result points to one directory.
 */
#include "support/example_tree.h"

namespace kestan::testing {

void addExampleFiles(MemoryVolume& dos, const std::string& directory, int count,
                     std::uint16_t fileDate) {
  for (int i = 0; i < count; ++i) {
    dos.addFile(directory + "\\F" + std::to_string(i) + ".TXT", 100, attrArchive, fileDate);
  }
}

MemoryVolume::Drive& addExampleTree(MemoryVolume& dos, std::uint16_t fileDate) {
  MemoryVolume::Drive& drive = dos.addDrive('C');
  // The root goes in as "C:" because addExampleFiles puts the backslash in itself, giving
  // C:\F0.TXT.
  addExampleFiles(dos, "C:", 2, fileDate);
  dos.addDirectory("C:\\DOS");
  addExampleFiles(dos, "C:\\DOS", 5, fileDate);
  dos.addDirectory("C:\\UTIL");
  dos.addDirectory("C:\\UTIL\\B");
  dos.addDirectory("C:\\UTIL\\A");
  addExampleFiles(dos, "C:\\UTIL\\A", 3, fileDate);
  dos.addDirectory("C:\\UTIL\\B\\B1");
  addExampleFiles(dos, "C:\\UTIL\\B\\B1", 1, fileDate);
  dos.addDirectory("C:\\WORK");
  addExampleFiles(dos, "C:\\WORK", 4, fileDate);
  return drive;
}

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting closes, adds an escaped quote
      // and opens again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace kestan::testing
