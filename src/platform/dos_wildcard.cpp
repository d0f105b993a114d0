#include "platform/dos_wildcard.h"

#include <cstring>

#include "platform/dos_path.h"

namespace kestan {

namespace {

// The 11-character form of a name: 8 characters of base and 3 of extension, blank-padded.
// "." and ".." keep their dots in the base field. In a pattern "*" fills the rest of its field
// with "?".
void toFieldForm(const char* text, char form[11]) {
  std::memset(form, ' ', 11);
  if (std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0) {
    std::memcpy(form, text, std::strlen(text));
    return;
  }
  const char* p = text;
  int position = 0;
  while (*p != '\0' && *p != '.') {
    if (*p == '*') {
      while (position < 8) form[position++] = '?';
    } else if (position < 8) {
      form[position++] = foldUpper(*p);
    }
    ++p;
  }
  if (*p != '.') return;
  ++p;
  position = 8;
  while (*p != '\0' && *p != '.') {
    if (*p == '*') {
      while (position < 11) form[position++] = '?';
    } else if (position < 11) {
      form[position++] = foldUpper(*p);
    }
    ++p;
  }
}

}  // namespace

bool matchesSearchPattern(const char* name, const char* pattern) {
  // "*.*" is every name: the walk's own searches use it, so it need not be taken apart.
  if (pattern[0] == '*' && pattern[1] == '.' && pattern[2] == '*' && pattern[3] == '\0') {
    return true;
  }
  char nameForm[11];
  char patternForm[11];
  toFieldForm(name, nameForm);
  toFieldForm(pattern, patternForm);
  for (int i = 0; i < 11; ++i) {
    if (patternForm[i] != '?' && patternForm[i] != nameForm[i]) return false;
  }
  return true;
}

}  // namespace kestan
