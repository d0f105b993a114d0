#include "command/expand_command.h"

#include <string>

#include "platform/dos_path.h"
#include "platform/dos_services.h"

namespace kestan {

namespace {

enum class ExpandState { Literal, AfterBackslash, AfterPercent, AfterCode };

bool isCodeLetter(char c) {
  switch (foldUpper(c)) {
    case 'B':
    case 'D':
    case 'F':
    case 'G':
    case 'L':
    case 'N':
    case 'P':
      return true;
    default:
      return false;
  }
}

// The output of one expansion: stores the first size - 1 characters it is given and drops
// the rest, so that the terminator always has room.
struct Output {
  char* position;
  std::int16_t room;

  void emit(char c) {
    if (room <= 0) return;
    --room;
    if (room > 0) *position++ = c;
  }
  void emit(const char* text) {
    for (; *text != '\0'; ++text) emit(*text);
  }
};

// The output of a host command: grows as needed.
struct GrowingOutput {
  std::string text;
  void emit(char c) { text += c; }
  void emit(const char* more) { text += more; }
};

// The host path of a directory with a trailing "/", the root's alone.
std::string hostDirectoryForm(const char* hostDirectory) {
  std::string directory = hostDirectory;
  if (directory.empty() || directory.back() != '/') directory += '/';
  return directory;
}

template <typename Out>
void emitSubstitution(Out& output, char codeLetter, const char* path, const char* hostDirectory) {
  const char letter = foldUpper(codeLetter);
  if (hostDirectory != nullptr && (letter == 'F' || letter == 'P' || letter == 'D')) {
    std::string hostPath = hostDirectoryForm(hostDirectory);
    if (letter == 'F') {
      const PathParts parts = splitPath(path);
      hostPath += parts.baseName;
      hostPath += parts.extension;
    }
    output.emit(shellQuoted(hostPath).c_str());
    return;
  }
  if (letter == 'F') {
    output.emit(path);
  } else if (letter == 'G') {
    output.emit('>');
  } else if (letter == 'L') {
    output.emit('<');
  } else if (letter == 'B') {
    output.emit('|');
  } else {
    const PathParts parts = splitPath(path);
    if (letter == 'P') {
      output.emit(parts.drive);
      output.emit(parts.directory);
    } else if (letter == 'D') {
      output.emit(parts.directory);
    } else if (letter == 'N') {
      output.emit(parts.baseName);
      output.emit(parts.extension);
    }
  }
}

template <typename Out>
void expandInto(Out& output, const char* templateText, const char* path,
                const char* hostDirectory) {
  ExpandState state = ExpandState::Literal;
  char codeLetter = '\0';
  for (const char* next = templateText; *next != '\0'; ++next) {
    const char c = *next;
    switch (state) {
      case ExpandState::Literal:
        if (c == '%') {
          state = ExpandState::AfterPercent;
        } else if (c == '\\') {
          state = ExpandState::AfterBackslash;
        } else {
          output.emit(c);
        }
        break;
      case ExpandState::AfterBackslash:
        if (c == 'n' || c == 'N') {
          output.emit('\n');
        } else {
          output.emit('\\');
          output.emit(c);
        }
        state = ExpandState::Literal;
        break;
      case ExpandState::AfterPercent:
        if (isCodeLetter(c)) {
          codeLetter = c;
          state = ExpandState::AfterCode;
        } else if (c == '%') {
          output.emit('%');
        } else if (c == '\\') {
          output.emit('%');
          state = ExpandState::AfterBackslash;
        } else {
          output.emit('%');
          output.emit(c);
          state = ExpandState::Literal;
        }
        break;
      case ExpandState::AfterCode:
        if (c == '%') {
          emitSubstitution(output, codeLetter, path, hostDirectory);
          state = ExpandState::Literal;
        } else {
          output.emit('%');
          output.emit(codeLetter);
          if (c == '\\') {
            state = ExpandState::AfterBackslash;
          } else {
            output.emit(c);
            state = ExpandState::Literal;
          }
        }
        break;
    }
  }
}

}  // namespace

void expandCommand(std::int16_t size, char* out, const char* templateText, const char* path) {
  if (size < 1) return;
  Output output{out, size};
  expandInto(output, templateText, path, nullptr);
  *output.position = '\0';
}

std::string expandHostCommand(const char* templateText, const char* path,
                              const char* hostDirectory) {
  GrowingOutput output;
  expandInto(output, templateText, path, hostDirectory);
  return output.text;
}

std::string shellQuoted(std::string_view text) {
  bool plain = !text.empty();
  for (char c : text) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
    if (!safe) plain = false;
  }
  if (plain) return std::string(text);
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace kestan
