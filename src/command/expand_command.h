// Command template expansion: the line the -O switch writes for one directory.
#pragma once

#include <cstdint>

namespace kestan {

// Expands templateText for path (the directory's full search path with its pattern, such as
// C:\UTIL\OLD\*.*) into out, a buffer of size bytes. The codes %F% (the whole path), %P%
// (drive and directory), %D% (directory), %N% (name and extension), %G% (">"), %L% ("<") and
// %B% ("|") are replaced, in either case; "\n" or "\N" becomes a newline; everything else is
// copied as typed, and a sequence left unfinished at the end is dropped. out receives the first
// size - 1 characters of the expansion and a terminating NUL; a size below 1 writes nothing.
void expandCommand(std::int16_t size, char* out, const char* templateText, const char* path);

}  // namespace kestan
