// Host paths on the command line: an argument that names something on this machine, turned
// into the DOS area of the drive that holds it.
//
// An argument is a host path when it does not begin with "-", carries no drive letter ("X:"),
// and either names something that exists (a directory, a file, through links), or holds a "/"
// after its first character. Such a path names a directory part ("src/*.c", "/home/me/*.TXT")
// followed by a DOS pattern (a last component with "*" or "?", and no blank or comma) when that
// directory exists; otherwise it names nothing, and the cause is kept. It is absolute, or
// relative to the working directory. Every other argument stays as typed: "/P", "/X*.BAK" and
// "/?" (a "/" and no other) are switches and "UTIL\B" and "*.TXT" DOS areas, unless something
// of that name exists. A switch that carries a command template ("/O...", "-O...") and an
// argument with a double quote (a piece of a template) stay as typed too.
#pragma once

#include <optional>
#include <string>

namespace kestan {

struct HostPathArgument {
  std::string directory;  // canonical, absolute: the directory named, or the one holding leaf
  std::string leaf;       // the file's host name, or the pattern; empty for a directory
  bool leafIsPattern = false;
  int error = 0;  // a host path that names nothing: why (an errno value); the rest is empty
};

// What argument names on the host when it is a host path (see above), or nothing.
std::optional<HostPathArgument> hostPathArgument(const std::string& argument,
                                                 const std::string& workingDirectory);

// The path of directory from root when it lies inside root (both canonical, absolute), or
// nothing.
std::optional<std::string> pathInsideRoot(const std::string& directory, const std::string& root);

}  // namespace kestan
