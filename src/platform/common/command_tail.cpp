/*
 * Joins the host program's arguments into one command line, putting quotes back around a command
 * template on the way. The argv overload only gathers the strings and leaves the joining to the
 * list overload.
 */
#include "platform/common/command_tail.h"

#include <cstddef>

namespace kestan {

namespace {

// The argument as it goes into the tail: a command template gets its quotes back.
std::string tailForm(const std::string& argument) {
  if (argument.empty() || (argument[0] != '-' && argument[0] != '/')) return argument;
  std::size_t position = 1;
  // S letters may stand before the O: in -SORD the template starts at index 3, and the result is
  // -SO"RD".
  while (position < argument.size() && (argument[position] == 'S' || argument[position] == 's')) {
    ++position;
  }
  if (position >= argument.size() || (argument[position] != 'O' && argument[position] != 'o')) {
    return argument;
  }
  std::size_t templateStart = position + 1;
  if (templateStart >= argument.size() || argument[templateStart] == '"') return argument;
  return argument.substr(0, templateStart) + '"' + argument.substr(templateStart) + '"';
}

}  // namespace

std::string buildCommandTail(int argc, char** argv) {
  std::vector<std::string> arguments;
  // argv[0] is left out, and a null pointer ends the list even before argc is reached.
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) arguments.emplace_back(argv[i]);
  return buildCommandTail(arguments);
}

std::string buildCommandTail(const std::vector<std::string>& arguments) {
  std::string tail;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) tail += ' ';
    tail += tailForm(arguments[i]);
  }
  return tail;
}

}  // namespace kestan
