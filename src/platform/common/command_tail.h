// The command tail of the host program: its arguments as one line of text.
#pragma once

#include <string>
#include <vector>

namespace kestan {

// The arguments argv[1] to argv[argc - 1] joined by single blanks, with no leading blank and
// no length limit. The shell has already taken the double quotes off a command template such
// as -O"RD %F%\n", so an argument that starts with "-" or "/", continues with any number of S
// or s letters, then O or o, and has at least one more character, the first of them not a
// double quote, gets its template put back between double quotes: -ORD %F% becomes
// -O"RD %F%". "-O" alone stays as it is, and so does a template that still has its quotes.
std::string buildCommandTail(int argc, char** argv);
// The same for a list of arguments.
std::string buildCommandTail(const std::vector<std::string>& arguments);

}  // namespace kestan
