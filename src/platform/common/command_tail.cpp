#include "platform/common/command_tail.h"

#include <cstddef>

namespace kestan {

namespace {

// The argument as it goes into the tail: a command template gets its quotes back.
std::string tailForm(const std::string& argument) {
  if (argument.empty() || (argument[0] != '-' && argument[0] != '/')) return argument;
  std::size_t position = 1;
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
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) break;
    if (i > 1) tail += ' ';
    tail += tailForm(argv[i]);
  }
  return tail;
}

}  // namespace kestan
