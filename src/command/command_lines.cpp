#include "command/command_lines.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "command/expand_command.h"
#include "model/refusal.h"
#include "model/settings.h"

namespace kestan {

std::size_t commandBufferSize(const char* templateText, const char* path) {
  const std::size_t templateLength = std::strlen(templateText);
  return (templateLength / 3 + 1) * std::strlen(path) + 2 * templateLength + 1;
}

// The buffer holds the longest expansion the template can give for this path, so that no
// command line is ever cut: a cut line could name another directory (a parent's path is a
// prefix of its children's) and a command would act on it.
void CommandLines::selectedDirectory(const DirectoryLine& line) {
  // In the native view a directory of a host drive is named by its host path.
  if (settings.nativeView && line.hostPath != nullptr && line.hostPath[0] != '\0') {
    const std::string command = expandHostCommand(template_, line.fullPath, line.hostPath);
    dos_.writeMachineLine(command.c_str());
    return;
  }
  const auto size = static_cast<std::int16_t>(commandBufferSize(template_, line.fullPath));
  char* command = static_cast<char*>(dos_.allocateBlock(static_cast<std::size_t>(size)));
  if (command == nullptr) refuseRun(dos_, nullptr, "out of memory for a command line");
  command[0] = '\0';
  expandCommand(size, command, template_, line.fullPath);
  // The line in one piece, and its newline.
  dos_.writeBytes(command, std::strlen(command));
  dos_.writeChar('\n');
  dos_.releaseBlock(command);
}

void CommandLines::unresolvedPath(const char* /*pathSpec*/) {
  // Nothing in the script itself: it holds commands only, and the walk has said on standard
  // error what it left out.
}

}  // namespace kestan
