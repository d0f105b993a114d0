// Command template expansion: the line the -O switch writes for one directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestan {

// Expands templateText for path (the directory's full search path with its pattern, such as
// C:\UTIL\OLD\*.*) into out, a buffer of size bytes. The codes %F% (the whole path), %P%
// (drive and directory), %D% (directory), %N% (name and extension), %G% (">"), %L% ("<") and
// %B% ("|") are replaced, in either case; "\n" or "\N" becomes a newline; everything else is
// copied as typed, and a sequence left unfinished at the end is dropped. out receives the first
// size - 1 characters of the expansion and a terminating NUL; a size below 1 writes nothing.
void expandCommand(std::int16_t size, char* out, const char* templateText, const char* path);

// The expansion of templateText, as expandCommand makes it, for a directory of a host drive
// whose host path is hostDirectory ("/home/me/My Documents"): %P% and %D% give the host path
// with a trailing "/", %F% the host path, "/" and the pattern of path, each quoted for a POSIX
// shell (see shellQuoted); the other codes as expandCommand gives them. Never cut.
std::string expandHostCommand(const char* templateText, const char* path,
                              const char* hostDirectory);

// text as one word of a POSIX shell: as it is when it is not empty and holds only ASCII
// letters, digits and "/._-+"; otherwise between single quotes, each single quote inside
// written '\''. Nothing between single quotes is special to the shell, so no name can add a
// command, a substitution or another word.
std::string shellQuoted(std::string_view text);

}  // namespace kestan
